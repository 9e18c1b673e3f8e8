// Old -> new pairs shaped like real component values: a protobuf message of
// repeated records, each a handful of small fields (varint ids and enums, a
// short name, quantised fixed32 coordinates, a timestamp, a nested message
// of a few entries), so long stretches repeat with small differences, unlike
// random bytes. The new value changes fields, inserts and drops records,
// about one change per `spacing` bytes: scattered over the value, or
// clustered in runs of neighbouring records. Shared by the pinned diff tests
// and the component diff benchmark; it uses only std::mt19937's raw output,
// which the standard fixes, so the pairs are the same on every platform.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_TESTING_COMPONENT_RECORDS_H_
#define QUENDALITH_SHUNT_NEGOTIATION_TESTING_COMPONENT_RECORDS_H_

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quendalith::diff::testing {

struct ComponentRecord {
  std::uint32_t id;
  std::uint32_t kind;
  std::uint32_t flags;
  std::uint32_t coordinates[3];
  std::uint64_t timestamp;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
};

enum class RecordEdits { kScattered, kClustered };

class ComponentRecords {
 public:
  explicit ComponentRecords(std::uint32_t seed) : engine_(seed) {}

  // An old value of about `size` bytes (never less) and its edited new value.
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> Pair(std::size_t size,
                                                                       RecordEdits edits,
                                                                       std::uint32_t spacing) {
    std::vector<ComponentRecord> records;
    std::vector<std::uint8_t> old;
    while (old.size() < size) {
      records.push_back(Make(static_cast<std::uint32_t>(records.size())));
      Append(old, records.back());
    }
    // A record is about 70 bytes: one change per `spacing` bytes is one per
    // spacing / 70 records on average, in both shapes.
    const std::uint32_t per = spacing / 70 + 1;
    std::vector<ComponentRecord> changed;
    std::uint32_t cluster_left = 0;
    std::uint32_t next_id = static_cast<std::uint32_t>(records.size());
    for (const ComponentRecord& record : records) {
      bool change = false;
      if (edits == RecordEdits::kScattered) {
        change = Below(per) == 0;
      } else {
        // Runs of 8 to 39 records, one run per (run length × per) records.
        if (cluster_left == 0 && Below(per * 24) == 0) cluster_left = 8 + Below(32);
        if (cluster_left > 0) {
          --cluster_left;
          change = true;
        }
      }
      if (!change) {
        changed.push_back(record);
        continue;
      }
      switch (Below(8)) {
        case 0:  // dropped
          break;
        case 1:  // a new record before it
          changed.push_back(Make(next_id++));
          changed.push_back(record);
          break;
        default:
          changed.push_back(Edit(record));
          break;
      }
    }
    std::vector<std::uint8_t> neu;
    for (const ComponentRecord& record : changed) Append(neu, record);
    return {std::move(old), std::move(neu)};
  }

 private:
  std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : engine_() % n; }

  // Coordinates as float bits on a grid: equal high bytes, varied low ones.
  std::uint32_t Coordinate() { return 0x42000000u | (Below(1u << 14) << 6); }

  ComponentRecord Make(std::uint32_t index) {
    ComponentRecord r;
    r.id = 1000 + index;
    r.kind = Below(6);
    r.flags = Below(4) == 0 ? 1 : 0;
    for (std::uint32_t& c : r.coordinates) c = Coordinate();
    r.timestamp = 1'700'000'000'000ull + index * 37ull + Below(20);
    for (std::uint32_t k = 0, count = 1 + Below(4); k < count; ++k)
      r.entries.push_back({Below(300), Below(4) == 0 ? Below(1u << 20) : Below(100)});
    return r;
  }

  ComponentRecord Edit(ComponentRecord r) {
    switch (Below(5)) {
      case 0:
        r.kind = Below(6);
        break;
      case 1:
        r.coordinates[Below(3)] = Coordinate();
        break;
      case 2:
        r.timestamp += 1 + Below(100000);
        break;
      case 3:
        r.flags ^= 1;
        r.entries.push_back({Below(300), Below(100)});
        break;
      default:
        for (std::uint32_t& c : r.coordinates) c = Coordinate();
        r.timestamp += 1 + Below(1000);
        break;
    }
    return r;
  }

  static void Varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }

  static void Fixed32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }

  static void Delimited(std::vector<std::uint8_t>& out, std::uint32_t field,
                        const std::vector<std::uint8_t>& body) {
    Varint(out, field << 3 | 2);
    Varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  }

  // Field 1 of the outer message, repeated: one record each.
  static void Append(std::vector<std::uint8_t>& out, const ComponentRecord& r) {
    static const char* const kKinds[] = {"transform", "mesh",     "light",
                                         "collider",  "animator", "script"};
    std::vector<std::uint8_t> body;
    Varint(body, 1 << 3);
    Varint(body, r.id);
    Varint(body, 2 << 3);
    Varint(body, r.kind);
    std::string name = kKinds[r.kind];
    name += '_';
    name += std::to_string(r.id);
    Delimited(body, 3, std::vector<std::uint8_t>(name.begin(), name.end()));
    for (std::uint32_t k = 0; k < 3; ++k) {
      Varint(body, (4 + k) << 3 | 5);
      Fixed32(body, r.coordinates[k]);
    }
    Varint(body, 7 << 3);
    Varint(body, r.timestamp);
    if (r.flags != 0) {
      Varint(body, 8 << 3);
      Varint(body, r.flags);
    }
    for (const auto& [key, value] : r.entries) {
      std::vector<std::uint8_t> entry;
      Varint(entry, 1 << 3);
      Varint(entry, key);
      Varint(entry, 2 << 3);
      Varint(entry, value);
      Delimited(body, 9, entry);
    }
    Delimited(out, 1, body);
  }

  std::mt19937 engine_;
};

}  // namespace quendalith::diff::testing

#endif  // QUENDALITH_SHUNT_NEGOTIATION_TESTING_COMPONENT_RECORDS_H_
