/* Schema_Bundle_Load, Schema_Bundle_GetError and Schema_Bundle_Destroy on
 * every fixture, through the public header alone: each load's error text
 * (or "loaded") must equal the fixture's .expected file. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendalith/c_schema.h"

/* Loads the fixtures named on the command line and compares each outcome with its recorded text.
   ReadFile returns a whole file in malloc'd memory that the caller frees, with a terminating zero
   after the data so that expected text works as a C string, or NULL on failure. main then loads,
   compares and destroys one bundle at a time, and ends with the empty and NULL cases. */
static char* ReadFile(const char* dir, const char* name, const char* suffix, size_t* length) {
  char path[1024];
  FILE* file;
  char* data;
  long size;
  snprintf(path, sizeof(path), "%s/%s%s", dir, name, suffix);
  file = fopen(path, "rb");
  if (file == NULL) return NULL;
  fseek(file, 0, SEEK_END);
  size = ftell(file);
  fseek(file, 0, SEEK_SET);
  data = (char*)malloc((size_t)size + 1);
  if (data == NULL || fread(data, 1, (size_t)size, file) != (size_t)size) {
    fclose(file);
    free(data);
    return NULL;
  }
  fclose(file);
  data[size] = '\0';
  *length = (size_t)size;
  return data;
}

int main(int argc, char** argv) {
  int failures = 0;
  int i;
  Schema_Bundle* empty;
  if (argc < 4) {
    fprintf(stderr, "usage: %s <bin dir> <expected dir> <fixture>...\n", argv[0]);
    return 2;
  }
  for (i = 3; i < argc; ++i) {
    size_t bytes_length = 0;
    size_t expected_length = 0;
    char* bytes = ReadFile(argv[1], argv[i], ".bin", &bytes_length);
    char* expected = ReadFile(argv[2], argv[i], ".expected", &expected_length);
    Schema_Bundle* bundle;
    const char* error;
    if (bytes == NULL || expected == NULL) {
      fprintf(stderr, "%s: cannot read the fixture\n", argv[i]);
      return 2;
    }
    /* Newlines at the end of the file are dropped, since the library's text is compared without
       them. */
    while (expected_length > 0 && expected[expected_length - 1] == '\n') {
      expected[--expected_length] = '\0';
    }
    bundle = Schema_Bundle_Load((const uint8_t*)bytes, (uint32_t)bytes_length);
    memset(bytes, 0, bytes_length); /* the bundle keeps no part of the bytes */
    free(bytes);
    if (bundle == NULL) {
      fprintf(stderr, "%s: no handle\n", argv[i]);
      return 2;
    }
    /* NULL stands for success here, so it is turned into the word loaded before strcmp. */
    error = Schema_Bundle_GetError(bundle);
    if (strcmp(error == NULL ? "loaded" : error, expected) != 0) {
      fprintf(stderr, "%s:\n got: %s\nwant: %s\n", argv[i], error == NULL ? "loaded" : error,
              expected);
      ++failures;
    }
    Schema_Bundle_Destroy(bundle);
    free(expected);
  }
  /* Even a NULL buffer of length 0 must yield a handle, because the error text is reached only
     through one. */
  empty = Schema_Bundle_Load(NULL, 0);
  if (empty == NULL || Schema_Bundle_GetError(empty) == NULL ||
      strcmp(Schema_Bundle_GetError(empty),
             "could not load schema bundle as the byte buffer provided was empty") != 0) {
    fprintf(stderr, "empty buffer: wrong outcome\n");
    ++failures;
  }
  Schema_Bundle_Destroy(empty);
  Schema_Bundle_Destroy(NULL);
  printf("%d fixtures, %d failures\n", argc - 3, failures);
  /* 1 means wrong outcomes; 2, returned earlier, means the run could not be carried through. */
  return failures == 0 ? 0 : 1;
}
