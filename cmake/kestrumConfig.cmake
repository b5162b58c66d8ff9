# kestrum::kestrum is the shared library; kestrum::kestrum_static the archive (it carries its
# compression libraries and the C++ runtime with it, so a C program links it as it is);
# kestrum::kestrum_fe the front-end support library, over the archive.
include("${CMAKE_CURRENT_LIST_DIR}/kestrumTargets.cmake")
