/* Snapshot files read and written one entity at a time, in the binary form
 * (one gzip member of length-delimited records) or the JSON form (each
 * entity's JSON value followed by a newline).
 *
 * Failure convention: a Create returns null; every other call leaves its
 * outcome in the stream's state (GetState). No call throws; memory running
 * out gives state 1, "The snapshot stream ran out of memory.".
 *
 * Ownership: both Create functions return a stream also when they fail
 * (its state says why), and null only when memory for the stream itself
 * runs out; the stream is owned by the caller and freed by the matching
 * Destroy (which accepts null). Out of memory later marks the stream bad
 * (state 1, "The snapshot stream ran out of memory."). The parameters are read during Create only; the schema
 * bundle and the user data of the vtables must outlive the stream. The
 * entity that ReadEntity returns, with its component records, schema data
 * and user handles, belongs to the input stream until its next ReadEntity
 * or Destroy; user handles made by a deserialize callback are freed through
 * the free callback then. WriteEntity only reads the caller's entity.
 *
 * Output files: the data goes to a new file beside the path's target,
 * which Destroy syncs to disk and renames onto the target once the
 * snapshot is complete (then syncs the folder). A symbolic link at the path
 * is followed: its target is replaced and the link stays; as the kernel
 * does, a link in a sticky folder writable by all (such as /tmp), at the
 * path's end or among its folders, is followed only when the writer or
 * that folder's owner owns it, and Create fails with state 1 for any other.
 * A folder named through an open descriptor (/proc/self/fd/N/name,
 * /dev/fd/N/name) is the one the descriptor holds, even where its own path
 * is out of the writer's reach (privileges dropped, a chroot). The target must
 * be a regular file or absent; anything else (a folder, device, pipe) makes
 * Create fail with state 1. So does a file the writer may not replace:
 * another user's file in a folder with the sticky bit (such as /tmp), which
 * only the file's owner, the folder's owner or a process with CAP_FOWNER
 * may replace. An existing file's permission bits are kept,
 * and its owner and group where the process may set them (as root; else
 * the group when the writer belongs to it), otherwise the new file is the
 * writer's. The replacement is a new file: other hard links to the old
 * file keep the old data and no longer share it with the path. The new
 * file has no name until Destroy where the file system allows (O_TMPFILE),
 * so a process that dies leaves nothing behind. A stream that failed
 * (state 1) or could not finish leaves the path untouched and drops the new
 * file.
 *
 * Write failures: a failed write, or a disk without room, turns the stream
 * bad (state 1) in the Create or WriteEntity that meets it. Each of them
 * also reserves disk room for everything buffered and for the end of the
 * file where the file system can (most local ones can; some network and
 * older ones cannot, and there the last bytes wait in memory).
 * Final check: a second output GetState with no WriteEntity since the
 * previous one writes the whole file, its end included, and syncs it; a
 * failure shows as state 1 in that answer. So call GetState once more
 * after the last entity's check: a good answer means every byte is on
 * disk and Destroy only writes the end again in place and renames. The
 * usual GetState after each WriteEntity writes nothing. What fails in
 * Destroy (a rename refused because the folder changed, an I/O error,
 * memory running out, or without the final check a disk full at the last
 * bytes) is written to standard error ("Snapshot file <path> not saved:
 * ..."), and the file at the path is then left as it was.
 *
 * Errors: no function returns a code. Each stream keeps the outcome of its
 * last operation, read with GetState: 0 good; 1 bad (the stream cannot go
 * on: every later read or write does nothing); 2 invalid data (the last
 * entity was rejected, or a callback's call refused, see Callbacks below;
 * the stream is sound; cleared by the next ReadEntity, WriteEntity or
 * output Destroy); 3 end of file. Only ReadEntity sets 3:
 * called when no entity is left (HasNext would give 0) on a stream not in
 * state 1, it returns null with state 3 and "The SnapshotInputStream has
 * reached the end of the file.". A loop that reads while HasNext gives 1
 * never makes that call and ends in state 0, or 2 when its last entity was
 * rejected, or 1 when a failure stopped the stream. One more ReadEntity
 * after such a loop returns null and gives 3, or leaves state 1 as it was.
 * The message text lives until the next ReadEntity, WriteEntity or Destroy
 * on the stream; GetLastWarning's text (JSON output only) until the next
 * WriteEntity or Destroy.
 *
 * Damaged input: an entity record that does not parse whole (a nested
 * record cut short, a component id carrying a number instead of component
 * data) is refused with state 2 and a text saying so; the stream goes on to
 * the next record. The binary form's checksum covers the whole compressed
 * member and is known only at its end: on a damaged file, entities already
 * returned before the checksum failure (state 1) may themselves be wrong.
 * Keep nothing read from a binary snapshot until ReadEntity has reached the
 * end of the file (state 3) without state 1. An entity refused on the way
 * (state 2) is missing from what was read: a reader that needs the whole
 * snapshot treats state 2 as a loss too.
 *
 * Checks: Create checks the snapshot type, that a vtable count above 0
 * comes with a vtable array and, for the JSON form, the bundle (state 1
 * when one fails). WriteEntity checks the entity id (above 0, not written before),
 * the component array (not null when the count is above 0), each component
 * id (50 or above, listed once, with a vtable) and the required components
 * 50, 54 and 55. Null streams, paths, parameters and
 * entities are not checked, except by Destroy.
 *
 * Callbacks: the vtable callbacks run on the calling thread, inside the
 * call that needs them: deserialize inside the input ReadEntity, free
 * inside the input ReadEntity (the previous entity's user handles) and
 * Destroy, serialize inside the output WriteEntity. A callback may call
 * the schema functions and anything on other streams; on its own stream
 * only the getters: GetState, HasNext and GetLastWarning (an output
 * GetState there only reads the state: it is no look, and no final
 * check). Its own stream's ReadEntity, WriteEntity and Destroy are
 * refused: they do nothing (ReadEntity returns null, Destroy leaves the
 * stream to be destroyed later) and give the stream state 2 with the text
 * "<function> called from inside a vtable callback of its own snapshot
 * stream: the call is refused" (a stream in state 1 keeps its state). The
 * call that ran the callback goes on and returns its own result (the
 * entity read, the entity written); the refusal's state 2 stays after it
 * unless that call fails itself. A text a callback reads lives until the
 * callback returns or makes another call on the stream.
 *
 * Threads: no locks; one thread at a time per stream, different streams on
 * different threads at once. Vtable callbacks run on the calling thread. */
#ifndef QUENDALITH_C_SNAPSHOT_H
#define QUENDALITH_C_SNAPSHOT_H

#include <stdint.h>

#include "c_export.h"
#include "c_schema.h"
#include "c_worker.h"

QUENDALITH_BEGIN_C_API

typedef enum Worker_SnapshotType {
  WORKER_SNAPSHOT_TYPE_BINARY = 0,
  WORKER_SNAPSHOT_TYPE_JSON = 1
} Worker_SnapshotType;

typedef enum Worker_SnapshotStateCode {
  WORKER_SNAPSHOT_STATE_GOOD = 0,
  WORKER_SNAPSHOT_STATE_BAD = 1,
  WORKER_SNAPSHOT_STATE_INVALID_DATA = 2,
  WORKER_SNAPSHOT_STATE_END_OF_FILE = 3
} Worker_SnapshotStateCode;

typedef struct Schema_JsonParameters {
  /* Nonzero: each entity indented by 2 spaces over several lines. */
  uint8_t pretty_print;
} Schema_JsonParameters;

typedef struct Worker_SnapshotParameters {
  uint8_t snapshot_type; /* a Worker_SnapshotType */
  uint32_t component_vtable_count;
  const Worker_ComponentVtable* component_vtables; /* the first per id counts */
  /* Serves ids without a vtable of their own; a vtable for id 0 in the
   * array takes its place. May be null. */
  const Worker_ComponentVtable* default_component_vtable;
  const Schema_Bundle* schema_bundle;                /* JSON form only */
  const Schema_JsonParameters* json_parameters;      /* JSON output only; may be null */
} Worker_SnapshotParameters;

typedef struct Worker_SnapshotState {
  uint8_t state_code; /* a Worker_SnapshotStateCode */
  const char* message; /* null when the state carries none */
} Worker_SnapshotState;

typedef struct Worker_SnapshotInputStream Worker_SnapshotInputStream;
typedef struct Worker_SnapshotOutputStream Worker_SnapshotOutputStream;

QUENDALITH_API Worker_SnapshotInputStream* Worker_SnapshotInputStream_Create(
    const char* filename, const Worker_SnapshotParameters* parameters);
/* 1 while another entity is there to read; 0 at the end and after a failure
 * that stops the stream. It sets no state: the end shows as state 3 only
 * once ReadEntity is called there (see the state codes above). */
QUENDALITH_API uint8_t Worker_SnapshotInputStream_HasNext(Worker_SnapshotInputStream* stream);
/* The next entity, or null (see GetState). */
QUENDALITH_API const Worker_Entity* Worker_SnapshotInputStream_ReadEntity(
    Worker_SnapshotInputStream* stream);
QUENDALITH_API Worker_SnapshotState
Worker_SnapshotInputStream_GetState(Worker_SnapshotInputStream* stream);
QUENDALITH_API void Worker_SnapshotInputStream_Destroy(Worker_SnapshotInputStream* stream);

QUENDALITH_API Worker_SnapshotOutputStream* Worker_SnapshotOutputStream_Create(
    const char* filename, const Worker_SnapshotParameters* parameters);
QUENDALITH_API void Worker_SnapshotOutputStream_WriteEntity(Worker_SnapshotOutputStream* stream,
                                                            const Worker_Entity* entity);
/* The state; the second call in a row is the final check (see above). */
QUENDALITH_API Worker_SnapshotState
Worker_SnapshotOutputStream_GetState(Worker_SnapshotOutputStream* stream);
/* The warnings of the last JSON entity written with warnings, or null. */
QUENDALITH_API const char* Worker_SnapshotOutputStream_GetLastWarning(
    Worker_SnapshotOutputStream* stream);
/* Finishes the file and puts it at the path (or drops it after a failure)
 * and frees the stream. A failure here is logged to standard error; the
 * final check above (GetState twice after the last WriteEntity) meets the
 * disk's failures first. */
QUENDALITH_API void Worker_SnapshotOutputStream_Destroy(Worker_SnapshotOutputStream* stream);

QUENDALITH_END_C_API

#endif /* QUENDALITH_C_SNAPSHOT_H */
