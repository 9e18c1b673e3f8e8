/* The C boundary cases of c_schema_json.h: every dump and load, their
 * results against what they were given, and a null bundle refused. */
#define _POSIX_C_SOURCE 200112L

#include <stdlib.h>
#include <string.h>

#include "c_boundary.h"

/* c_schema_json.h: out of memory is null (or 0) with the thread's error
 * "Out of memory.". */
static Outcome JsonResult(int ok) {
  /* The text must be read before another JSON call can change the thread's error. A success must
     leave it null, so a load or dump that works also has to drop the text an earlier refused run
     left behind. */
  const char* error = Schema_Json_GetLastError();
  if (ok) {
    CHECK(error == NULL);
    return kSucceeded;
  }
  /* Same() is false for a null text, so a failure that sets no error is reported too. The case
     still counts as failed, which the runner accepts only for a run that refused an allocation. */
  CHECK(Same(error, "Out of memory."));
  return kFailed;
}

/* Takes over the dump, null or not, and destroys it. The callers destroy their input between the
   dump and this call, so the dump has to own its text and those destroys have to leave the
   thread's error alone. */
static Outcome JsonText(Schema_Json* json) {
  Outcome outcome;
  /* Arming again does not restart the count. If the dump made five allocations, the first one made
     here is number six, so the N-th failure also reaches the reading and destroying of the dump. */
  Arm();
  outcome = JsonResult(json != NULL);
  /* Once a dump exists its text must be there, even if an allocation is refused while it is being
     fetched. */
  if (json != NULL) CHECK(Schema_Json_GetJsonString(json) != NULL);
  (void)Schema_Json_GetLastWarning();
  /* Also reached with null when the dump failed, so destroying null has to be harmless. */
  Schema_Json_Destroy(json);
  Disarm();
  return outcome;
}

static Outcome JsonDumpObject(void) {
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_Json* json;
  /* The input is filled before arming, so a refused allocation can fall only in the dump and not
     leave it a half-made object. */
  Schema_AddFloat(Schema_GetGenericDataObject(data), 1, 2.0f);
  Arm();
  json = Schema_Json_DumpObject(bundle, "game.common.Vec3", Schema_GetGenericDataObject(data));
  Disarm();
  Schema_DestroyGenericData(data);
  return JsonText(json);
}
static Outcome JsonDumpComponentData(void) {
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_Json* json;
  Arm();
  /* The data has no fields, so this covers the dump of an empty component; the object and update
     cases give theirs one float. */
  json = Schema_Json_DumpComponentData(bundle, kComponent, data);
  Disarm();
  Schema_DestroyComponentData(data);
  return JsonText(json);
}
static Outcome JsonDumpComponentUpdate(void) {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_Json* json;
  Schema_AddFloat(Schema_GetComponentUpdateFields(update), 1, 2.0f);
  Arm();
  json = Schema_Json_DumpComponentUpdate(bundle, kComponent, update);
  Disarm();
  Schema_DestroyComponentUpdate(update);
  return JsonText(json);
}
static Outcome JsonDumpCommandRequest(void) {
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_Json* json;
  Arm();
  /* The type to dump is picked by the component and the command index together, here 1000 and 1. */
  json = Schema_Json_DumpCommandRequest(bundle, kComponent, kCommand, request);
  Disarm();
  Schema_DestroyCommandRequest(request);
  return JsonText(json);
}
static Outcome JsonDumpCommandResponse(void) {
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  Schema_Json* json;
  Arm();
  json = Schema_Json_DumpCommandResponse(bundle, kComponent, kCommand, response);
  Disarm();
  Schema_DestroyCommandResponse(response);
  return JsonText(json);
}

/* Input of the command request load, and of the loads that are given a null bundle. */
static const char kVec3[] = "{\"x\": 1.5, \"y\": 2.5, \"z\": 3.5}";

/* The loads' inputs: a map key, bytes, text, an entity id, an enum and
 * nested objects, each of which a lost allocation could drop. */
enum { kHealth = 1001 };
/* A macro and not an array, because adjacent string literals join: the same text can stand alone
   in kStats and be nested as the "stats" member of the two component texts. */
#define STATS_JSON                                                                          \
  "{\"blob\":\"YmxvYg==\",\"by_name\":[{\"key\":\"b\",\"value\":\"BLUE\"}],\"child\":[],"     \
  "\"flag\":true,\"inner\":{\"level\":4},\"many\":[],\"mode\":\"IDLE\",\"note\":[\"a note\"]," \
  "\"owner\":\"3\",\"scores\":[],\"slot_0\":1,\"slot_1\":2,\"slot_2\":3}"
static const char kStats[] = STATS_JSON;
static const char kHealthData[] =
    "{\"current\":7,\"regen_0\":[],\"regen_1\":[],\"stats\":" STATS_JSON "}";
/* Leaves out "current" and "regen_1", which the full data above carries, so the update load is
   tried with only some of the fields present. */
static const char kHealthUpdate[] = "{\"regen_0\":[],\"stats\":" STATS_JSON "}";

/* What each load gives, dumped once with the allocator disarmed: a load
 * that succeeds while allocations fail must dump the same. */
static char* loaded_stats;
/* Like the other loaded texts, null until MakeLoadedJson sets it, then owned here until
   FreeLoadedJson. */
static char* loaded_data;
static char* loaded_update;
static char* loaded_request;
static char* loaded_response;

/* The dump's text (malloc'd) and the dump destroyed; null for no dump. */
static char* DumpText(Schema_Json* json) {
  /* Stays null both for a missing dump and for a failed copy; callers see either as a mismatch,
     since Same() rejects null. */
  char* text = NULL;
  if (json != NULL) {
    const char* dumped = Schema_Json_GetJsonString(json);
    /* The dumped text belongs to the dump, so it is copied before the destroy below. Plain malloc
       is never refused by the harness, whatever the switches say; the extra byte holds the
       terminator. */
    text = malloc(strlen(dumped) + 1);
    if (text != NULL) strcpy(text, dumped);
  }
  Schema_Json_Destroy(json);
  return text;
}

/* Consumes the dump. The expected text must not be null, which MakeLoadedJson ensures by ending
   the program if one is missing. On a mismatch both texts are printed, as the failed check alone
   would not show which field was lost. */
static int SameDump(Schema_Json* json, const char* expected) {
  char* text = DumpText(json);
  const int same = Same(text, expected);
  if (!same) fprintf(stderr, "loaded: %s\nexpected: %s\n", text ? text : "(null)", expected);
  free(text);
  return same;
}

/* The type name has to be the one kStats was loaded with, or the object's fields would be read as
   another type's. */
static char* DumpStats(Schema_Object* object) {
  return DumpText(Schema_Json_DumpObject(bundle, "game.Stats", object));
}

/* Needs the loaded bundle, and must run before the first load case and while disarmed, since these
   texts are what the cases are measured against. */
void MakeLoadedJson(void) {
  Schema_GenericData* stats = Schema_CreateGenericData();
  Schema_ComponentData* data = Schema_Json_LoadComponentData(bundle, kHealth, kHealthData);
  Schema_ComponentUpdate* update = Schema_Json_LoadComponentUpdate(bundle, kHealth, kHealthUpdate);
  Schema_CommandRequest* request = Schema_Json_LoadCommandRequest(bundle, kComponent, kCommand, kVec3);
  Schema_CommandResponse* response =
      Schema_Json_LoadCommandResponse(bundle, kComponent, kCommand, "{}");
  /* Unlike the other loads, this one fills an object the caller already owns and returns a flag,
     so there is no new value to test for null. */
  if (Schema_Json_LoadObject(bundle, "game.Stats", kStats, Schema_GetGenericDataObject(stats))) {
    loaded_stats = DumpStats(Schema_GetGenericDataObject(stats));
  }
  if (data) loaded_data = DumpText(Schema_Json_DumpComponentData(bundle, kHealth, data));
  if (update) loaded_update = DumpText(Schema_Json_DumpComponentUpdate(bundle, kHealth, update));
  if (request) {
    loaded_request =
        DumpText(Schema_Json_DumpCommandRequest(bundle, kComponent, kCommand, request));
  }
  if (response) {
    loaded_response =
        DumpText(Schema_Json_DumpCommandResponse(bundle, kComponent, kCommand, response));
  }
  /* Comparing dumps cannot show a field that is dropped on every load, as both texts would lack
     it. Looking for the map key and the blob text here guards against that. The null tests come
     first because strstr needs a real string. */
  if (!loaded_stats || !loaded_data || !loaded_update || !loaded_request || !loaded_response ||
      strstr(loaded_stats, "\"key\":\"b\"") == NULL || strstr(loaded_data, "YmxvYg==") == NULL) {
    fprintf(stderr, "the JSON fixtures do not load: %s\n", Schema_Json_GetLastError());
    exit(2);
  }
  /* The texts are copies, so the loaded values can go now. */
  Schema_DestroyGenericData(stats);
  Schema_DestroyComponentData(data);
  Schema_DestroyComponentUpdate(update);
  Schema_DestroyCommandRequest(request);
  Schema_DestroyCommandResponse(response);
}

void FreeLoadedJson(void) {
  free(loaded_stats);
  free(loaded_data);
  free(loaded_update);
  free(loaded_request);
  free(loaded_response);
}

static Outcome JsonLoadObject(void) {
  Schema_GenericData* data = Schema_CreateGenericData();
  uint8_t ok;
  Outcome outcome;
  Arm();
  ok = Schema_Json_LoadObject(bundle, "game.Stats", kStats, Schema_GetGenericDataObject(data));
  /* Judged before the dump below, which is a JSON call of its own and could replace the thread's
     error. */
  outcome = JsonResult(ok);
  Disarm();
  if (ok) {
    /* The dump is made disarmed, so a difference from the stored text can only come from the load.
       When the load failed, the object may be partly filled and is just destroyed. */
    char* text = DumpStats(Schema_GetGenericDataObject(data));
    CHECK(Same(text, loaded_stats));
    free(text);
  }
  Schema_DestroyGenericData(data);
  return outcome;
}
static Outcome JsonLoadComponentData(void) {
  Schema_ComponentData* data;
  Outcome outcome;
  Arm();
  data = Schema_Json_LoadComponentData(bundle, kHealth, kHealthData);
  /* The result and the error are checked before anything else touches the JSON calls; the dump
     further down runs only after that. */
  outcome = JsonResult(data != NULL);
  Disarm();
  if (data != NULL) {
    CHECK(SameDump(Schema_Json_DumpComponentData(bundle, kHealth, data), loaded_data));
  }
  /* The load made this value, so its destroy is covered by the failing allocator as well. It is
     called with null too when the load failed. */
  Arm();
  Schema_DestroyComponentData(data);
  Disarm();
  return outcome;
}
static Outcome JsonLoadComponentUpdate(void) {
  Schema_ComponentUpdate* update;
  Outcome outcome;
  Arm();
  update = Schema_Json_LoadComponentUpdate(bundle, kHealth, kHealthUpdate);
  outcome = JsonResult(update != NULL);
  Disarm();
  if (update != NULL) {
    /* SameDump destroys the dump but not the update, which is still needed for the armed destroy
       below. */
    CHECK(SameDump(Schema_Json_DumpComponentUpdate(bundle, kHealth, update), loaded_update));
  }
  Arm();
  Schema_DestroyComponentUpdate(update);
  Disarm();
  return outcome;
}
static Outcome JsonLoadCommandRequest(void) {
  Schema_CommandRequest* request;
  Outcome outcome;
  Arm();
  request = Schema_Json_LoadCommandRequest(bundle, kComponent, kCommand, kVec3);
  outcome = JsonResult(request != NULL);
  Disarm();
  if (request != NULL) {
    /* The request is dumped by the same component and command it was loaded by, as MakeLoadedJson
       did for the expected text. */
    CHECK(SameDump(Schema_Json_DumpCommandRequest(bundle, kComponent, kCommand, request),
                   loaded_request));
  }
  Arm();
  Schema_DestroyCommandRequest(request);
  Disarm();
  return outcome;
}
static Outcome JsonLoadCommandResponse(void) {
  Schema_CommandResponse* response;
  Outcome outcome;
  Arm();
  /* An empty JSON object, the same input MakeLoadedJson used, so the expected text is the dump of
     a response with no field given. */
  response = Schema_Json_LoadCommandResponse(bundle, kComponent, kCommand, "{}");
  outcome = JsonResult(response != NULL);
  Disarm();
  if (response != NULL) {
    CHECK(SameDump(Schema_Json_DumpCommandResponse(bundle, kComponent, kCommand, response),
                   loaded_response));
  }
  Arm();
  Schema_DestroyCommandResponse(response);
  Disarm();
  return outcome;
}

/* The same calls on a null bundle: refused with "Schema bundle is invalid."
 * (longer than a string's own storage), or "Out of memory." when even that
 * text cannot be made. */
static Outcome JsonRefused(int refused_all) {
  const char* error = Schema_Json_GetLastError();
  /* True when the call gave null or 0. A call that accepts a null bundle is a problem whatever its
     error text says. */
  CHECK(refused_all);
  /* Being refused is the normal result here, so the full text counts as success; the runner needs
     that from the run in which no allocation fails. */
  if (Same(error, "Schema bundle is invalid.")) return kSucceeded;
  CHECK(Same(error, "Out of memory."));
  return kFailed;
}

/* Works on the "ok" and "outcome" variables of the function using it. Comparing with 0 suits both
   the pointers and the uint8_t flag the calls return. One failed call marks the whole case as
   failed, and later ones do not reset it. */
#define JSON_REFUSED(call)          \
  do {                              \
    Arm();                          \
    ok = (call) == 0;               \
    Disarm();                       \
    if (JsonRefused(ok) == kFailed) \
      outcome = kFailed;            \
  } while (0)

/* Ten calls share one allocation count, since arming does not reset it. When the N-th allocation
   falls in the seventh call, the six before it and the three after it must still give the bundle
   error. */
static Outcome JsonInvalidBundle(void) {
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_ComponentData* component = Schema_CreateComponentData();
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  Schema_Object* object = Schema_GetGenericDataObject(data);
  Outcome outcome = kSucceeded;
  int ok;
  JSON_REFUSED(Schema_Json_DumpObject(NULL, "game.common.Vec3", object));
  JSON_REFUSED(Schema_Json_DumpComponentData(NULL, kComponent, component));
  JSON_REFUSED(Schema_Json_DumpComponentUpdate(NULL, kComponent, update));
  JSON_REFUSED(Schema_Json_DumpCommandRequest(NULL, kComponent, kCommand, request));
  JSON_REFUSED(Schema_Json_DumpCommandResponse(NULL, kComponent, kCommand, response));
  JSON_REFUSED(Schema_Json_LoadObject(NULL, "game.common.Vec3", kVec3, object));
  JSON_REFUSED(Schema_Json_LoadComponentData(NULL, kComponent, kVec3));
  JSON_REFUSED(Schema_Json_LoadComponentUpdate(NULL, kComponent, kVec3));
  JSON_REFUSED(Schema_Json_LoadCommandRequest(NULL, kComponent, kCommand, kVec3));
  JSON_REFUSED(Schema_Json_LoadCommandResponse(NULL, kComponent, kCommand, kVec3));
  Schema_DestroyGenericData(data);
  Schema_DestroyComponentData(component);
  Schema_DestroyComponentUpdate(update);
  Schema_DestroyCommandRequest(request);
  Schema_DestroyCommandResponse(response);
  return outcome;
}

/* The exports are what --list prints. The helpers every dump uses are named once, in the first
   row, and not repeated in the others. */
static const Case kCases[] = {
    {"json dump object", &JsonDumpObject,
     "Schema_Json_DumpObject Schema_Json_GetJsonString Schema_Json_Destroy "
     "Schema_Json_GetLastWarning Schema_Json_GetLastError"},
    {"json dump component data", &JsonDumpComponentData, "Schema_Json_DumpComponentData"},
    {"json dump component update", &JsonDumpComponentUpdate, "Schema_Json_DumpComponentUpdate"},
    {"json dump command request", &JsonDumpCommandRequest, "Schema_Json_DumpCommandRequest"},
    {"json dump command response", &JsonDumpCommandResponse, "Schema_Json_DumpCommandResponse"},
    {"json load object", &JsonLoadObject, "Schema_Json_LoadObject"},
    {"json load component data", &JsonLoadComponentData, "Schema_Json_LoadComponentData"},
    {"json load component update", &JsonLoadComponentUpdate, "Schema_Json_LoadComponentUpdate"},
    {"json load command request", &JsonLoadCommandRequest, "Schema_Json_LoadCommandRequest"},
    {"json load command response", &JsonLoadCommandResponse, "Schema_Json_LoadCommandResponse"},
    {"json invalid bundle", &JsonInvalidBundle,
     "Schema_Json_DumpObject Schema_Json_DumpComponentData Schema_Json_DumpComponentUpdate "
     "Schema_Json_DumpCommandRequest Schema_Json_DumpCommandResponse Schema_Json_LoadObject "
     "Schema_Json_LoadComponentData Schema_Json_LoadComponentUpdate "
     "Schema_Json_LoadCommandRequest Schema_Json_LoadCommandResponse"},
};

/* The array is static, so each family can call its own kCases; only this table is visible to the
   runner. */
const CaseTable kJsonCases = CASE_TABLE(kCases);
