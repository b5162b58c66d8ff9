// Directory tree walker for the write modes.  It changes the working directory as it descends,
// so the current entry is always reachable by its bare name (tree_current_access_path) and
// paths of any length can be walked; it returns to the starting directory when the walk ends
// or is closed.  Only one walker may be active at a time.
#ifndef OSTREL_TREE_H_INCLUDED
#define OSTREL_TREE_H_INCLUDED

#include <cstddef>

#include <sys/stat.h>

struct tree;
class read_ahead;
struct tree_file_data;

// Results of tree_next.
constexpr int TREE_REGULAR = 1;        // an entry to look at
constexpr int TREE_POSTDESCENT = 2;    // a directory was just entered
constexpr int TREE_POSTASCENT = 3;     // a directory was just left
constexpr int TREE_ERROR_DIR = -1;     // a directory could not be entered or read; go on
constexpr int TREE_ERROR_FATAL = -2;   // the walk cannot go on (lost the way back up)

// A walker for the tree starting at path, relative to the present working directory.  Null,
// with errno set, when the way back to this directory cannot be kept or memory is short.
struct tree *tree_open(const char *path);
// Next visit, or 0 at the end.  Calling it again after TREE_ERROR_FATAL aborts the process.
int tree_next(struct tree *);
// System error number of the last failure (TREE_ERROR_DIR, TREE_ERROR_FATAL, a failed status).
int tree_errno(struct tree *);
// Walk into the current entry if it is a directory or a link to one.  Only valid right after a
// TREE_REGULAR visit; the directory's whole subtree comes next, before the rest of the present
// directory.
// A directory that is one of its own ancestors (a link loop) is reported as TREE_ERROR_DIR
// with ELOOP when its turn comes, instead of being entered.
void tree_descend(struct tree *);

const char *tree_current_path(struct tree *);         // full path as the caller spells it
std::size_t tree_current_pathlen(struct tree *);
const char *tree_current_access_path(struct tree *);  // name relative to the working directory
int tree_current_depth(struct tree *);                // directories entered and not yet left
// Cached status of the current entry through stat (following links) or lstat; null when the
// call fails (tree_errno then tells why).
const struct stat *tree_current_stat(struct tree *);
const struct stat *tree_current_lstat(struct tree *);
int tree_current_is_dir(struct tree *);           // 1 for a directory or a link to one
int tree_current_is_physical_dir(struct tree *);  // 1 only for a real directory
int tree_current_is_physical_link(struct tree *); // 1 for a symbolic link
// Takes the status and the data of the names it visits next on the workers of `ahead`, which
// must outlive the walk (one may serve many walks, one after another).  Call before the first
// tree_next.  What the caller sees does not change, only who made the calls and when.
void tree_set_read_ahead(struct tree *, read_ahead *ahead);
// The data read ahead of the current entry, a regular file; null when it was not read ahead
// (the caller then opens and reads it itself).  Valid until the next tree_next.
const struct tree_file_data *tree_current_file_data(struct tree *);
// Releases everything; a walk abandoned part-way still returns to its starting directory.
void tree_close(struct tree *);

#endif
