/* Loads a schema bundle and converts a component between JSON and schema
 * data through it:
 *
 *   schema_json_example <bundle file> [<component id> <JSON>]
 *
 * Without a component it converts the example worker's component 1000 (see
 * lantern.txtpb). It reads the JSON into schema data, writes that data back
 * as JSON and prints it; a load or conversion error is printed instead
 * (exit status 1). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendalith/c_schema.h"
#include "quendalith/c_schema_json.h"

static const char kUsage[] =
    "usage: %s <bundle file> [<component id> <JSON>]\n"
    "       %s --help\n"
    "\n"
    "Loads the compiled schema bundle, reads the JSON (by default the example\n"
    "component 1000, {\"name\": \"lantern\", \"position\": 21.5}) into schema data\n"
    "through it, writes the data back as JSON and prints \"component <id>: <JSON>\".\n"
    "A load or conversion error is printed instead (exit status 1). The example\n"
    "bundle is examples/lantern.txtpb encoded by protoc (see the README), or the\n"
    "example_bundle target's <build>/examples/lantern.bundle.\n";

int main(int argc, char** argv) {
  static uint8_t bytes[1 << 20];
  uint32_t component_id = 1000;
  const char* text = "{\"name\": \"lantern\", \"position\": 21.5}";
  Schema_Bundle* bundle;
  Schema_ComponentData* data;
  Schema_Json* json;
  size_t length;
  FILE* file;

  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf(kUsage, argv[0], argv[0]);
    return 0;
  }
  if (argc != 2 && argc != 4) {
    fprintf(stderr, kUsage, argv[0], argv[0]);
    return 2;
  }
  if (argc == 4) {
    component_id = (uint32_t)strtoul(argv[2], NULL, 10);
    text = argv[3];
  }
  file = fopen(argv[1], "rb");
  if (file == NULL) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  length = fread(bytes, 1, sizeof bytes, file);
  fclose(file);

  bundle = Schema_Bundle_Load(bytes, (uint32_t)length);
  if (bundle == NULL || Schema_Bundle_GetError(bundle) != NULL) {
    fprintf(stderr, "%s\n", bundle != NULL ? Schema_Bundle_GetError(bundle) : "out of memory");
    Schema_Bundle_Destroy(bundle);
    return 1;
  }
  data = Schema_Json_LoadComponentData(bundle, component_id, text);
  if (data == NULL) {
    fprintf(stderr, "%s\n", Schema_Json_GetLastError());
    Schema_Bundle_Destroy(bundle);
    return 1;
  }
  json = Schema_Json_DumpComponentData(bundle, component_id, data);
  if (json == NULL) {
    fprintf(stderr, "%s\n", Schema_Json_GetLastError());
  } else {
    printf("component %u: %s\n", component_id, Schema_Json_GetJsonString(json));
  }
  Schema_Json_Destroy(json);
  Schema_DestroyComponentData(data);
  Schema_Bundle_Destroy(bundle);
  return json != NULL ? 0 : 1;
}
