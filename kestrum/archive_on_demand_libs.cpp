/*
 * Opens libxml2 and libcrypto when they are first asked for and hands out tables of their
 * functions. Each library has one state record and one table, which the public getters pass to a
 * shared loader. Under the record's mutex the loader makes a single attempt and keeps its outcome,
 * so later calls repeat the same answer without opening anything. A caller gets either a
 * completely filled table or null with the reason set as the archive's error.
 */
#include "archive_on_demand_libs.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#include "archive.h"
#include "archive_private.h"

#ifndef KESTRUM_XML2_SONAME
#error "the build names the libxml2 soname its headers belong to (KESTRUM_XML2_SONAME)"
#endif
#ifndef KESTRUM_CRYPTO_SONAME
#error "the build names the libcrypto soname its headers belong to (KESTRUM_CRYPTO_SONAME)"
#endif

namespace kestrum {
namespace {

struct library_state {
    constexpr library_state(const char *library, const char *build_soname) noexcept
        : name(library), configured(build_soname), soname(build_soname) {}
    const char *const name;  // as messages call it
    const char *const configured;
    // Only the pointer is kept, so a name set by a test must stay alive until the load that uses
    // it.
    const char *soname;
    std::mutex mutex;
    // Separate from loaded so that a failure is remembered too: tried without loaded means why
    // holds the reason.
    bool tried = false;
    bool loaded = false;
    char why[512] = "";
};

// Constant initialization makes both records usable even from another unit's static constructors.
constinit library_state xml2_state{"libxml2", KESTRUM_XML2_SONAME};
constinit library_state crypto_state{"libcrypto", KESTRUM_CRYPTO_SONAME};
xml2_functions xml2_table;
crypto_functions crypto_table;

template <class Fn>
bool resolve(void *handle, library_state &s, const char *symbol, Fn &slot) noexcept {
    void *address = dlsym(handle, symbol);
    if (address == nullptr) {
        const char *err = dlerror();
        // Copied at once, since a later dl call may overwrite the text dlerror returned.
        std::snprintf(s.why, sizeof s.why, "%s", err != nullptr ? err : symbol);
        return false;
    }
    slot = reinterpret_cast<Fn>(address);
    return true;
}

// The member and the symbol share one spelling, so they cannot drift apart.
#define KESTRUM_RESOLVE(table, fn) resolve(handle, s, #fn, table.fn)

// The chain stops at the first missing symbol, so why names that one. The macro relies on the
// parameter names handle and s.
bool resolve_all(void *handle, library_state &s, xml2_functions &t) noexcept {
    return KESTRUM_RESOLVE(t, xmlReaderForIO) && KESTRUM_RESOLVE(t, xmlFreeTextReader) &&
           KESTRUM_RESOLVE(t, xmlTextReaderSetErrorHandler) && KESTRUM_RESOLVE(t, xmlTextReaderRead) &&
           KESTRUM_RESOLVE(t, xmlTextReaderNodeType) && KESTRUM_RESOLVE(t, xmlTextReaderConstLocalName) &&
           KESTRUM_RESOLVE(t, xmlTextReaderConstValue) && KESTRUM_RESOLVE(t, xmlTextReaderIsEmptyElement) &&
           KESTRUM_RESOLVE(t, xmlTextReaderMoveToFirstAttribute) &&
           KESTRUM_RESOLVE(t, xmlTextReaderMoveToNextAttribute) && KESTRUM_RESOLVE(t, xmlTextReaderMoveToElement);
}

bool resolve_all(void *handle, library_state &s, crypto_functions &t) noexcept {
    return KESTRUM_RESOLVE(t, EVP_MD_CTX_new) && KESTRUM_RESOLVE(t, EVP_MD_CTX_free) &&
           KESTRUM_RESOLVE(t, EVP_DigestInit_ex) && KESTRUM_RESOLVE(t, EVP_DigestUpdate) &&
           KESTRUM_RESOLVE(t, EVP_DigestFinal_ex) && KESTRUM_RESOLVE(t, EVP_md5) && KESTRUM_RESOLVE(t, EVP_sha1) &&
           KESTRUM_RESOLVE(t, EVP_get_digestbyname) && KESTRUM_RESOLVE(t, OSSL_PROVIDER_load);
}

#undef KESTRUM_RESOLVE

template <class Table>
const Table *load(library_state &s, Table &table, archive *a, const char *feature) noexcept {
    // Held across the whole load, so a second thread waits for the outcome instead of seeing tried
    // set with the table still empty.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.tried) {
        s.tried = true;
        // Never closed: the functions stay in use until the process ends, and libcrypto keeps
        // state of its own that outlives any one handle.
        void *handle = dlopen(s.soname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *err = dlerror();
            std::snprintf(s.why, sizeof s.why, "%s", err != nullptr ? err : s.soname);
        } else {
            // Filled aside and copied only when complete, so a missing symbol never leaves the
            // shared table half replaced.
            Table found;
            s.loaded = resolve_all(handle, s, found);
            if (s.loaded) table = found;
        }
    }
    if (s.loaded) return &table;
    archive_set_error(a, ARCHIVE_ERRNO_MISC, "%s needs %s, which could not be loaded: %s", feature, s.name, s.why);
    return nullptr;
}

}  // namespace

const xml2_functions *xml2_library(archive *a, const char *feature) noexcept {
    return load(xml2_state, xml2_table, a, feature);
}

const crypto_functions *crypto_library(archive *a, const char *feature) noexcept {
    return load(crypto_state, crypto_table, a, feature);
}

// Forgets the outcome but closes nothing and leaves the table as it was. Pointers handed out
// earlier refer to that same table, so the next successful load changes the functions they reach.
void on_demand_soname_for_tests(on_demand_library which, const char *soname) noexcept {
    library_state &s = which == on_demand_library::xml2 ? xml2_state : crypto_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.soname = soname != nullptr ? soname : s.configured;
    s.tried = false;
    s.loaded = false;
    s.why[0] = '\0';
}

}  // namespace kestrum
