// Test support for the pipeline suites: a component vtable whose callbacks
// count what they do, schema values with one int32 field, and protoc as the
// independent decoder of payloads and envelopes.
#ifndef QUENDALITH_PIPELINE_TESTING_PIPELINE_H_
#define QUENDALITH_PIPELINE_TESTING_PIPELINE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <new>
#include <vector>

#include "foundations/logger.h"
#include "quendalith/c_worker.h"

namespace quendalith::pipeline_testing {

using namespace worker::c;  // NOLINT: the C API the helpers use

// The user's object: an int and the number of live objects.
struct UserObject {
  std::int32_t value;
};

// Shared by every callback of a vtable through its user_data pointer. The fields are plain and
// unlocked, so callbacks must not change them from two threads at once.
struct CallbackCounts {
  int frees = 0;
  int copies = 0;
  int deserializes = 0;
  int serializes = 0;
  int live = 0;  // user objects made and not yet freed
  // Written by the two command free callbacks only; the component callbacks are given no index and
  // leave it alone.
  std::uint32_t last_command_index = 0;
  // This and the next are set by the test, not counted: they choose how the callbacks answer.
  bool deserialize_result = true;
  bool serialize_writes = true;
};

// A logging-library logger without sinks.
inline std::shared_ptr<logging::Logger> SilentLogger() {
  return std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
}

using Bytes = std::vector<std::uint8_t>;

namespace support_detail {

inline CallbackCounts* Counts(void* user_data) { return static_cast<CallbackCounts*>(user_data); }

// Copying and deserialising both make their objects here, which keeps live in step. An object a
// test makes with plain new is not counted, so freeing it through the vtable would take live one
// too low.
inline void* NewObject(void* user_data, std::int32_t value) {
  ++Counts(user_data)->live;
  return new UserObject{value};
}

// The handle must have come from new UserObject, since it is deleted as one.
inline void FreeObject(void* user_data, void* handle) {
  ++Counts(user_data)->frees;
  --Counts(user_data)->live;
  delete static_cast<UserObject*>(handle);
}

// The copy is a separate object that needs its own free: one object deserialised, copied once and
// then freed twice over, once per handle, ends with copies 1, frees 2 and live 0.
inline void* CopyObject(void* user_data, void* handle) {
  ++Counts(user_data)->copies;
  return NewObject(user_data, static_cast<UserObject*>(handle)->value);
}

// The object is made and stored in out before the result is chosen, so with deserialize_result
// false the caller gets 0 and still a live object, which stays in live until it is freed.
inline std::uint8_t Deserialize(void* user_data, Schema_Object* object, void** out) {
  ++Counts(user_data)->deserializes;
  *out = NewObject(user_data, Schema_GetInt32(object, 1));
  return Counts(user_data)->deserialize_result ? 1 : 0;
}

inline std::int32_t ValueOf(void* handle) { return static_cast<UserObject*>(handle)->value; }

}  // namespace support_detail

using namespace support_detail;  // NOLINT: the helpers below

// The value goes into field 1, the field Deserialize reads, so a value written here comes back
// unchanged through the vtable. The caller receives the raw pointer and with it the ownership.
inline Schema_ComponentData* DataWithValue(std::int32_t value) {
  Schema_ComponentData* data = Schema_CreateComponentData();
  if (data == nullptr) throw std::bad_alloc();
  Schema_AddInt32(Schema_GetComponentDataFields(data), 1, value);
  return data;
}
inline Schema_ComponentUpdate* UpdateWithValue(std::int32_t value) {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  if (update == nullptr) throw std::bad_alloc();
  Schema_AddInt32(Schema_GetComponentUpdateFields(update), 1, value);
  return update;
}
inline Schema_CommandRequest* RequestWithValue(std::int32_t value) {
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  if (request == nullptr) throw std::bad_alloc();
  Schema_AddInt32(Schema_GetCommandRequestObject(request), 1, value);
  return request;
}
inline Schema_CommandResponse* ResponseWithValue(std::int32_t value) {
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  if (response == nullptr) throw std::bad_alloc();
  Schema_AddInt32(Schema_GetCommandResponseObject(response), 1, value);
  return response;
}

// The callbacks are lambdas without captures, as they must be to convert to C function pointers;
// their only state is what user_data points to. The vtable keeps the pointer and copies no counts,
// so counts must outlive each use of the vtable.
inline Worker_ComponentVtable CountingVtable(std::uint32_t component_id, CallbackCounts* counts) {
  Worker_ComponentVtable v{};
  v.component_id = component_id;
  v.user_data = counts;
  v.command_request_free = [](std::uint32_t, std::uint32_t index, void* u, void* h) {
    Counts(u)->last_command_index = index;
    FreeObject(u, h);
  };
  v.command_request_copy = [](std::uint32_t, std::uint32_t, void* u, void* h) {
    return CopyObject(u, h);
  };
  v.command_request_deserialize = [](std::uint32_t, std::uint32_t, void* u,
                                     Schema_CommandRequest* s, void** out) {
    // Each kind unwraps its own schema type to the plain object inside, so that one Deserialize
    // serves all four.
    return Deserialize(u, Schema_GetCommandRequestObject(s), out);
  };
  v.command_request_serialize = [](std::uint32_t, std::uint32_t, void* u, void* h,
                                   Schema_CommandRequest** out) {
    ++Counts(u)->serializes;
    // With serialize_writes false the call is still counted but out keeps whatever the caller put
    // there, which lets a test play a serialiser that produces nothing.
    if (Counts(u)->serialize_writes) *out = RequestWithValue(ValueOf(h));
  };
  v.command_response_free = [](std::uint32_t, std::uint32_t index, void* u, void* h) {
    Counts(u)->last_command_index = index;
    FreeObject(u, h);
  };
  v.command_response_copy = [](std::uint32_t, std::uint32_t, void* u, void* h) {
    return CopyObject(u, h);
  };
  v.command_response_deserialize = [](std::uint32_t, std::uint32_t, void* u,
                                      Schema_CommandResponse* s, void** out) {
    return Deserialize(u, Schema_GetCommandResponseObject(s), out);
  };
  v.command_response_serialize = [](std::uint32_t, std::uint32_t, void* u, void* h,
                                    Schema_CommandResponse** out) {
    ++Counts(u)->serializes;
    if (Counts(u)->serialize_writes) *out = ResponseWithValue(ValueOf(h));
  };
  v.component_data_free = [](std::uint32_t, void* u, void* h) { FreeObject(u, h); };
  v.component_data_copy = [](std::uint32_t, void* u, void* h) { return CopyObject(u, h); };
  v.component_data_deserialize = [](std::uint32_t, void* u, Schema_ComponentData* s,
                                    void** out) {
    return Deserialize(u, Schema_GetComponentDataFields(s), out);
  };
  v.component_data_serialize = [](std::uint32_t, void* u, void* h, Schema_ComponentData** out) {
    ++Counts(u)->serializes;
    if (Counts(u)->serialize_writes) *out = DataWithValue(ValueOf(h));
  };
  v.component_update_free = [](std::uint32_t, void* u, void* h) { FreeObject(u, h); };
  v.component_update_copy = [](std::uint32_t, void* u, void* h) { return CopyObject(u, h); };
  v.component_update_deserialize = [](std::uint32_t, void* u, Schema_ComponentUpdate* s,
                                      void** out) {
    return Deserialize(u, Schema_GetComponentUpdateFields(s), out);
  };
  v.component_update_serialize = [](std::uint32_t, void* u, void* h,
                                    Schema_ComponentUpdate** out) {
    ++Counts(u)->serializes;
    if (Counts(u)->serialize_writes) *out = UpdateWithValue(ValueOf(h));
  };
  return v;
}

inline Worker_ComponentVtable VtableWithoutCopyAndFree(std::uint32_t component_id,
                                                CallbackCounts* counts) {
  // Starts from the full vtable and clears the eight copy and free entries. Deserialising still
  // raises live, and no callback is left to lower it.
  Worker_ComponentVtable v = CountingVtable(component_id, counts);
  v.command_request_free = nullptr;
  v.command_request_copy = nullptr;
  v.command_response_free = nullptr;
  v.command_response_copy = nullptr;
  v.component_data_free = nullptr;
  v.component_data_copy = nullptr;
  v.component_update_free = nullptr;
  v.component_update_copy = nullptr;
  return v;
}

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    // Spaces go first, so "08 07" and "0807" give the same two bytes.
    if (c != ' ') digits.push_back(c);
  }
  // Stops before an unpaired last digit: "08 0" gives the single byte 08. Empty text gives no
  // bytes.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    // A pair such as "zz" makes stoul throw std::invalid_argument.
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // The space goes before each byte but the first, so 0x08 0xff becomes "08 ff", which FromHex
    // reads back.
    if (i > 0) out.push_back(' ');
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

inline std::string Protoc(const std::string& mode, const std::uint8_t* data, std::size_t size) {
  const char* source = std::getenv("QW_SOURCE_DIR");
  const std::string proto_dir = std::string(source != nullptr ? source : ".") + "/protocol/proto";
  // The process id keeps test processes running side by side apart. Calls within one process share
  // the name, so they must not overlap.
  const std::string input =
      ::testing::TempDir() + "qw_pipeline_protoc_" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, which flushes the bytes to the file before protoc opens
    // it.
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The shell splits mode at its space, so a type and its file arrive as two arguments. Error
  // output joins the normal output and so ends up in the returned text.
  const std::string command = "protoc -I" + proto_dir + " " + mode + " < " + input + " 2>&1";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    // pclose waits for protoc and yields its exit status. A failure marks the test as failed but
    // does not stop it, and the text is still returned.
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << text;
  }
  std::remove(input.c_str());
  return text;
}

}  // namespace quendalith::pipeline_testing

#endif  // QUENDALITH_PIPELINE_TESTING_PIPELINE_H_
