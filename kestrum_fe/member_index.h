// Members that describe an archive rather than a file in it: a library's symbol table and the
// table of its long names.  Listings show them (they are in the archive, and copies keep them);
// extraction passes them over, as they name nothing a file system could hold ("/", "//").
#ifndef KESTRUM_FE_MEMBER_INDEX_H_INCLUDED
#define KESTRUM_FE_MEMBER_INDEX_H_INCLUDED

struct archive;
struct archive_entry;

// True when `a` reads an ar archive and `entry`, just read from it, is its symbol table ("/",
// "/SYM64/", "__.SYMDEF" and its variants) or its string table ("//").
bool fenn_is_member_index(struct archive *a, struct archive_entry *entry) noexcept;

#endif
