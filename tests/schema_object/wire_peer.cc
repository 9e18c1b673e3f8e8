// The object model's side of the cross-checks with Google's protobuf
// (check_wire_peer.py drives it):
//   wire_peer write DIR COUNT SEED  random objects shaped like AllTypes
//                                   (all_types.proto) as DIR/case_N.bin, with
//                                   the values put in as DIR/case_N.json,
//                                   plus fixed samples DIR/fixed_*.bin
//   wire_peer read FILE...          parses each FILE and prints what every
//                                   typed read of the AllTypes fields gives,
//                                   one JSON line per file
// Values in JSON: floats and doubles as their bits, bools as 0/1, bytes and
// strings as lowercase hex.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "schema_object/pbio.h"

namespace {

using nlohmann::json;

// Produces and reads back encoded objects so that another program can compare the results. When
// writing, Writer fills an object tree from seeded random draws and builds, in the same pass, the
// JSON that a reader should arrive at; when reading, Read walks a parsed object and emits JSON
// under the same keys. Both go through ForEachScalar, whose order has to match this name table,
// because a position in it gives the key and, plus one, the field id. Arrays handed to the object
// calls are kept in the Writer until the file is written.
constexpr const char* kScalarNames[] = {"float",   "double",  "bool",    "int32",   "int64",
                                        "uint32",  "uint64",  "sint32",  "sint64",  "fixed32",
                                        "fixed64", "sfixed32", "sfixed64"};
// Singular scalars use ids 1 to 13 and bytes, string and child 14 to 16; adding 20 gives the
// repeated twin, so repeated int32 is 24 and the repeated child 36.
constexpr std::uint32_t kBytesId = 14, kStringId = 15, kChildId = 16, kRepeatedBase = 20;

// Makes values exactly comparable in JSON: 1.5f becomes its bit pattern 1069547520, so no decimal
// rounding is involved and -0.0 differs from 0.0. Bytes standing for bools are reduced to 0 or 1,
// because the writer puts in any byte.
template <typename V>
json Canonical(V value) {
  if constexpr (std::is_same_v<V, float>) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
  } else if constexpr (std::is_same_v<V, double>) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits;
  } else if constexpr (std::is_same_v<V, std::uint8_t>) {
    return value != 0 ? 1 : 0;
  } else {
    return value;
  }
}

std::string ToHex(const std::uint8_t* data, std::uint32_t length) {
  std::string out;
  char buffer[3];
  for (std::uint32_t i = 0; i < length; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", data[i]);
    out += buffer;
  }
  return out;
}

struct Random {
  std::mt19937_64 engine;
  std::uint64_t Next() { return engine(); }
  std::uint64_t Below(std::uint64_t n) { return engine() % n; }
  // Mostly edge values, sometimes any bits.
  template <typename V>
  V Value() {
    static_assert(sizeof(V) <= 8);
    std::uint64_t bits;
    // Each case has about one chance in six. In integers all ones gives -1 or the unsigned
    // maximum, the top bit gives the signed minimum or, in a double, -0.0, and values below 300
    // fall on both sides of 128, where a varint grows to two bytes.
    switch (Below(6)) {
      case 0: bits = 0; break;
      case 1: bits = 1; break;
      case 2: bits = ~0ull; break;
      case 3: bits = 1ull << (8 * sizeof(V) - 1); break;
      case 4: bits = Below(300); break;
      default: bits = Next(); break;
    }
    if constexpr (std::is_same_v<V, float>) {
      auto b = static_cast<std::uint32_t>(bits);
      // All exponent bits set would mean infinity or NaN; clearing the lowest of them makes the
      // value finite, as 0xffffffff becomes 0xff7fffff, the most negative finite float.
      if ((b & 0x7f800000u) == 0x7f800000u) b &= ~0x00800000u;  // no NaN or infinity
      float f;
      std::memcpy(&f, &b, 4);
      return f;
    } else if constexpr (std::is_same_v<V, double>) {
      if ((bits & 0x7ff0000000000000ull) == 0x7ff0000000000000ull) bits &= ~0x0010000000000000ull;
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    } else if constexpr (std::is_same_v<V, std::uint8_t>) {
      return static_cast<std::uint8_t>(bits & 0xff);  // any byte: non-zero is true
    } else {
      V v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
  }
};

// Operations of one scalar type, so that the 13 types share one code path.
template <typename V>
struct ScalarOps {
  void (*add)(Pbio_Object*, std::uint32_t, V);
  void (*add_list)(Pbio_Object*, std::uint32_t, const V*, std::uint32_t);
  std::uint32_t (*count)(const Pbio_Object*, std::uint32_t);
  V (*get)(const Pbio_Object*, std::uint32_t);
  void (*get_list)(const Pbio_Object*, std::uint32_t, V*);
};

#define PEER_OPS(T, V) \
  ScalarOps<V> { Pbio_Add##T, Pbio_Add##T##List, Pbio_Get##T##Count, Pbio_Get##T, Pbio_Get##T##List }

// One Writer serves one object tree and has to outlive its serialisation, since the arrays it owns
// are referenced by the objects.
class Writer {
 public:
  explicit Writer(std::uint64_t seed) { random_.engine.seed(seed); }

  // Fills one object and returns the JSON of what went in, calling itself for children. The root
  // has depth 0 and objects at depth 3 get no children, so a tree has at most four levels. The
  // draws come in a fixed order from the seeded engine; adding or moving a draw changes the values
  // that follow for the same seed.
  json Fill(Pbio_Object* object, int depth) {
    json out = json::object();
    std::size_t kind = 0;
    ForEachScalar([&](auto ops) { FillScalar(object, kind++, ops, out); });
    FillBytes(object, kBytesId, "f_bytes", false, out);
    FillBytes(object, kStringId, "f_string", true, out);
    FillBytes(object, kRepeatedBase + kBytesId, "r_bytes", false, out);
    FillBytes(object, kRepeatedBase + kStringId, "r_string", true, out);
    if (depth < 3 && random_.Below(3) == 0) {
      out["f_child"] = Fill(Pbio_AddNewObject(object, kChildId), depth + 1);
    }
    out["r_child"] = json::array();
    const std::uint64_t children = depth < 3 ? random_.Below(3) : 0;
    for (std::uint64_t i = 0; i < children; ++i) {
      // Alternate built-in-place children and ones attached afterwards.
      if (i % 2 == 0) {
        out["r_child"].push_back(Fill(Pbio_AddNewObject(object, kRepeatedBase + kChildId), depth + 1));
      } else {
        // The child is filled while still detached and becomes part of the tree only through
        // Pbio_AddObject, after its own subtree is complete.
        Pbio_Object* child = Pbio_AllocateObject(object);
        out["r_child"].push_back(Fill(child, depth + 1));
        Pbio_AddObject(object, kRepeatedBase + kChildId, child);
      }
    }
    return out;
  }

  // Calls f once per scalar type, in the order of kScalarNames. f has to be generic, because V and
  // so the type of its argument change from call to call.
  template <typename F>
  static void ForEachScalar(F f) {
    f(PEER_OPS(Float, float));
    f(PEER_OPS(Double, double));
    f(PEER_OPS(Bool, std::uint8_t));
    f(PEER_OPS(Int32, std::int32_t));
    f(PEER_OPS(Int64, std::int64_t));
    f(PEER_OPS(Uint32, std::uint32_t));
    f(PEER_OPS(Uint64, std::uint64_t));
    f(PEER_OPS(Sint32, std::int32_t));
    f(PEER_OPS(Sint64, std::int64_t));
    f(PEER_OPS(Fixed32, std::uint32_t));
    f(PEER_OPS(Fixed64, std::uint64_t));
    f(PEER_OPS(Sfixed32, std::int32_t));
    f(PEER_OPS(Sfixed64, std::int64_t));
  }

 private:
  template <typename V>
  void FillScalar(Pbio_Object* object, std::size_t kind, ScalarOps<V> ops, json& out) {
    const auto id = static_cast<std::uint32_t>(kind + 1);
    const std::string name = kScalarNames[kind];
    // An unset field is expected to read as zero, so the JSON gets the zero value when nothing is
    // added.
    V single{};
    if (random_.Below(2) == 0) {
      single = random_.Value<V>();
      ops.add(object, id, single);
    }
    out["f_" + name] = Canonical(single);
    // Repeated: a random mix of single adds, list adds and empty lists.
    json values = json::array();
    // At most three chunks of at most three values. Chunks of either kind may be empty, and the
    // values must read back as one list in the order of adding.
    const std::uint64_t chunks = random_.Below(4);
    for (std::uint64_t c = 0; c < chunks; ++c) {
      const std::uint64_t n = random_.Below(4);
      if (random_.Below(2) == 0) {
        for (std::uint64_t i = 0; i < n; ++i) {
          const V v = random_.Value<V>();
          ops.add(object, id + kRepeatedBase, v);
          values.push_back(Canonical(v));
        }
      } else {
        // A deque keeps its existing elements in place when it grows at the end, so arrays already
        // handed over stay where they are. n may be 0, which makes an add of an empty list.
        arrays_.emplace_back(n * sizeof(V));
        V* array = reinterpret_cast<V*>(arrays_.back().data());
        for (std::uint64_t i = 0; i < n; ++i) {
          array[i] = random_.Value<V>();
          values.push_back(Canonical(array[i]));
        }
        ops.add_list(object, id + kRepeatedBase, array, static_cast<std::uint32_t>(n));
      }
    }
    out["r_" + name] = values;
  }

  void FillBytes(Pbio_Object* object, std::uint32_t id, const char* name, bool text, json& out) {
    // 34 and 35 are above 20 and may get up to two values; 14 and 15 get at most one.
    const bool repeated = id > kRepeatedBase;
    const std::uint64_t n = repeated ? random_.Below(3) : random_.Below(2);
    json values = json::array();
    std::string last;
    for (std::uint64_t i = 0; i < n; ++i) {
      arrays_.emplace_back(random_.Below(12));
      std::vector<std::uint8_t>& data = arrays_.back();
      for (auto& b : data) b = text ? static_cast<std::uint8_t>('a' + random_.Below(26)) : static_cast<std::uint8_t>(random_.Next());
      Pbio_AddBytes(object, id, data.data(), static_cast<std::uint32_t>(data.size()));
      last = ToHex(data.data(), static_cast<std::uint32_t>(data.size()));
      values.push_back(last);
    }
    out[name] = repeated ? values : json(last);
  }

  Random random_;
  std::deque<std::vector<std::uint8_t>> arrays_;  // caller memory the objects reference
};

// Must give the same keys and value forms as Writer::Fill, or equal contents would compare as
// different. Recursion follows the children counted in the object and ends where there are none.
json Read(Pbio_Object* object) {
  json out = json::object();
  std::size_t kind = 0;
  Writer::ForEachScalar([&](auto ops) {
    using V = decltype(ops.get(nullptr, 0));
    const auto id = static_cast<std::uint32_t>(kind + 1);
    const std::string name = kScalarNames[kind++];
    out["f_" + name] = Canonical(ops.get(object, id));
    std::vector<V> values(ops.count(object, id + kRepeatedBase));
    ops.get_list(object, id + kRepeatedBase, values.data());
    json list = json::array();
    for (V v : values) list.push_back(Canonical(v));
    out["r_" + name] = list;
  });
  for (auto [id, name] : {std::pair{kBytesId, "f_bytes"}, std::pair{kStringId, "f_string"}}) {
    out[name] = ToHex(Pbio_GetBytes(object, id), Pbio_GetBytesLength(object, id));
    json list = json::array();
    const std::uint32_t rid = id + kRepeatedBase;
    const std::uint32_t n = Pbio_GetBytesCount(object, rid);
    for (std::uint32_t i = 0; i < n; ++i) {
      list.push_back(ToHex(Pbio_IndexBytes(object, rid, i), Pbio_IndexBytesLength(object, rid, i)));
    }
    out[std::string("r_") + (id == kBytesId ? "bytes" : "string")] = list;
  }
  if (Pbio_GetObjectCount(object, kChildId) > 0) out["f_child"] = Read(Pbio_GetObject(object, kChildId));
  out["r_child"] = json::array();
  const std::uint32_t children = Pbio_GetObjectCount(object, kRepeatedBase + kChildId);
  for (std::uint32_t i = 0; i < children; ++i) {
    out["r_child"].push_back(Read(Pbio_IndexObject(object, kRepeatedBase + kChildId, i)));
  }
  return out;
}

bool WriteFile(const std::string& path, const Pbio_Object* object) {
  const std::uint32_t length = Pbio_GetWriteBufferLength(object);
  std::vector<std::uint8_t> bytes(length);
  if (length >= pbio::kMaxObjectLength || Pbio_WriteToBuffer(object, bytes.data(), length) != 1) {
    std::fprintf(stderr, "cannot serialise %s: %s\n", path.c_str(), Pbio_GetError(object));
    return false;
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), length);
  return true;
}

int WriteAll(const std::string& dir, int count, std::uint64_t seed) {
  for (int i = 0; i < count; ++i) {
    Pbio_Root* root = Pbio_Create();
    // Case i is seeded with seed + i, so with seed 100 case 7 can be made again alone, as case_0,
    // by a run with count 1 and seed 107.
    Writer writer(seed + static_cast<std::uint64_t>(i));
    const json expected = writer.Fill(Pbio_GetRootObject(root), 0);
    const std::string base = dir + "/case_" + std::to_string(i);
    if (!WriteFile(base + ".bin", Pbio_GetRootObject(root))) return 1;
    std::ofstream(base + ".json") << expected.dump();
    Pbio_Destroy(root);
  }
  // Fixed samples with known bytes.
  Pbio_Root* root = Pbio_Create();
  Pbio_Object* object = Pbio_GetRootObject(root);
  // Id 4 is int32. A negative int32 is sign-extended to 64 bits, so the bytes are the tag 0x20 and
  // a ten-byte varint, 11 in all.
  Pbio_AddInt32(object, 4, -1);
  if (!WriteFile(dir + "/fixed_int32_minus_one.bin", object)) return 1;
  Pbio_Clear(object);
  static const std::int32_t kSeven[] = {7};
  Pbio_AddInt32List(object, 24, kSeven, 1);
  if (!WriteFile(dir + "/fixed_single_list.bin", object)) return 1;
  Pbio_Clear(object);
  static const std::uint8_t kAbc[] = {'a', 'b', 'c'};
  // The ids are added out of numeric order (4, 8, 10, 2, then 15 and 16), and field 26, repeated
  // uint32, gets two single adds whose varints take one and two bytes.
  Pbio_AddInt32(object, 4, 150);
  Pbio_AddSint32(object, 8, -3);
  Pbio_AddFixed32(object, 10, 7);
  Pbio_AddDouble(object, 2, 1.5);
  Pbio_AddBytes(object, 15, kAbc, 3);
  Pbio_Object* child = Pbio_AddNewObject(object, 16);
  Pbio_AddUint64(child, 7, 1ull << 40);
  Pbio_AddBool(child, 3, 1);
  Pbio_AddUint32(object, 26, 1);
  Pbio_AddUint32(object, 26, 300);
  if (!WriteFile(dir + "/fixed_mixed.bin", object)) return 1;
  Pbio_Destroy(root);
  return 0;
}

int ReadOne(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Pbio_Root* root = Pbio_Create();
  Pbio_Object* object = Pbio_GetRootObject(root);
  if (Pbio_MergeFromBuffer(object, bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 1) {
    std::fprintf(stderr, "parse failed: %s\n", Pbio_GetError(object));
    Pbio_Destroy(root);
    return 1;
  }
  const json read = Read(object);
  const char* error = Pbio_GetError(object);
  Pbio_Destroy(root);
  if (error != nullptr) {
    std::fprintf(stderr, "nested parse failed: %s\n", error);
    return 1;
  }
  std::cout << read.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "write") {
    return WriteAll(argv[2], std::stoi(argv[3]), std::stoull(argv[4]));
  }
  if (argc >= 3 && std::string(argv[1]) == "read") {
    for (int i = 2; i < argc; ++i) {
      // Stops at the first file that fails; lines for earlier files have already been written.
      if (ReadOne(argv[i]) != 0) return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: wire_peer write DIR COUNT SEED | wire_peer read FILE...\n");
  return 2;
}
