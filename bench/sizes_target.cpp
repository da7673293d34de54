// The module's memory on a target, read from the compiler alone: each array
// below is as long as the size it names, so `nm -S` of the object file shows
// the sizes without running anything on the target. Built with the module's
// own flags (freestanding, no standard headers).
#include "core/quorvane.h"

// One record is one kmalloc object; it must fit the 192-byte size class.
static_assert(sizeof(struct quorvane_entry) <= 192, "a record outgrew kmalloc-192");

extern "C" {
char quorvane_size_entry[sizeof(struct quorvane_entry)];
char quorvane_size_table_heads[QUORVANE_HASH_SIZE * sizeof(struct quorvane_entry *)];
/* the index at the default cap: two chain heads per record the cap allows */
char quorvane_size_index_default[2 * QUORVANE_MAX_HOSTS_DEFAULT * sizeof(struct quorvane_entry *)];
char quorvane_size_pointer[sizeof(void *)];
char quorvane_size_align_entry[alignof(struct quorvane_entry)];
}
