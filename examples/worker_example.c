/* A first look at the library from C: build a schema value with a few
 * fields and a nested object, serialise it, parse the bytes into a second
 * value and print what it holds. Grows into a worker as the library grows. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendalith/c_schema.h"

int main(void) {
  static const char name[] = "quendalith";
  static const int64_t ids[] = {7, 11, 13};
  Schema_GenericData* written = Schema_CreateGenericData();
  Schema_GenericData* read = Schema_CreateGenericData();
  Schema_Object* object = Schema_GetGenericDataObject(written);
  Schema_Object* position;
  Schema_Object* parsed;
  uint32_t length;
  uint8_t* bytes;
  uint32_t i;

  /* Build: an entity id, a name, a list of ids and a nested position. */
  Schema_AddEntityId(object, 1, 42);
  Schema_AddBytes(object, 2, (const uint8_t*)name, (uint32_t)strlen(name));
  Schema_AddInt64List(object, 3, ids, 3);
  position = Schema_AddObject(object, 4);
  Schema_AddDouble(position, 1, 1.5);
  Schema_AddDouble(position, 2, -2.0);
  Schema_AddDouble(position, 3, 0.25);

  /* Serialise into a buffer of the measured length. */
  length = Schema_GetWriteBufferLength(object);
  bytes = malloc(length > 0 ? length : 1);
  if (bytes == NULL || !Schema_SerializeToBuffer(object, bytes, length)) {
    fprintf(stderr, "serialise failed: %s\n", Schema_GetError(object));
    return 1;
  }
  printf("serialised %" PRIu32 " bytes:", length);
  for (i = 0; i < length; ++i) printf(" %02x", bytes[i]);
  printf("\n");

  /* Parse into another value and read everything back. */
  parsed = Schema_GetGenericDataObject(read);
  if (!Schema_MergeFromBuffer(parsed, bytes, length)) {
    fprintf(stderr, "parse failed: %s\n", Schema_GetError(parsed));
    return 1;
  }
  printf("entity id %" PRId64 "\n", Schema_GetEntityId(parsed, 1));
  printf("name \"%.*s\"\n", (int)Schema_GetBytesLength(parsed, 2), (const char*)Schema_GetBytes(parsed, 2));
  printf("ids");
  for (i = 0; i < Schema_GetInt64Count(parsed, 3); ++i) printf(" %" PRId64, Schema_IndexInt64(parsed, 3, i));
  printf("\n");
  position = Schema_GetObject(parsed, 4);
  printf("position (%g, %g, %g)\n", Schema_GetDouble(position, 1), Schema_GetDouble(position, 2),
         Schema_GetDouble(position, 3));

  Schema_DestroyGenericData(read); /* the parsed value references `bytes` */
  free(bytes);
  Schema_DestroyGenericData(written);
  return 0;
}
