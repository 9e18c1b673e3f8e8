// QW_HOT_PATH marks the functions every message passes through on the
// sending thread (making, filling, sending and destroying an update, and
// the blocks they take and give back). The compiler places such functions
// together in one stretch of the binary. Left where their files put them,
// these few kilobytes of code were spread over the whole library, and
// enough of their lines fell into the same sets of the instruction cache
// to evict each other on every message (a dozen misses per update where a
// slightly different layout had none); grouped, they fit the cache side by
// side whatever the rest of the library looks like.
#ifndef QUENDALITH_FOUNDATIONS_HOT_PATH_H_
#define QUENDALITH_FOUNDATIONS_HOT_PATH_H_

#define QW_HOT_PATH __attribute__((hot))

#endif  // QUENDALITH_FOUNDATIONS_HOT_PATH_H_
