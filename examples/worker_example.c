/* A first look at the library from C: the allocator hook and the memory
 * helpers. Grows into a worker as the library grows. */
#include <stdio.h>
#include <string.h>

#include "quendalith/c_worker.h"

int main(void) {
  char copy[16];
  const char* text = "quendalith";
  Worker_Internal_Memcpy(copy, text, strlen(text) + 1);
  printf("copied \"%s\", compare = %d\n", copy, Worker_Internal_Memcmp(copy, text, strlen(text)));
  return 0;
}
