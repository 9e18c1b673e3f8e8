// Old -> new pairs of JSON text shaped like a component value a game keeps
// as text: an array of objects with the same keys in the same order (ids,
// names, kinds, positions with decimals, counters, small arrays of tags and
// numbers), so keys and punctuation repeat every few bytes and the values
// between them vary. The new value changes a number or a name in some
// objects, drops a few and inserts a few, about one change per `spacing`
// bytes, scattered. Shared by the pinned diff tests and the component diff
// benchmark; it uses only std::mt19937's raw output, which the standard
// fixes, so the pairs are the same on every platform.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_TESTING_JSON_TEXT_H_
#define QUENDALITH_SHUNT_NEGOTIATION_TESTING_JSON_TEXT_H_

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quendalith::diff::testing {

class JsonText {
 public:
  explicit JsonText(std::uint32_t seed) : engine_(seed) {}

  // An old value of about `size` bytes (never less) and its edited new value.
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> Pair(std::size_t size,
                                                                       std::uint32_t spacing) {
    std::vector<Object> objects;
    std::size_t length = 2;
    while (length < size) {
      objects.push_back(Make(static_cast<std::uint32_t>(objects.size())));
      length += Text(objects.back()).size() + 2;
    }
    // An object is about 200 bytes.
    const std::uint32_t per = spacing / 200 + 1;
    std::vector<Object> changed;
    std::uint32_t next_id = static_cast<std::uint32_t>(objects.size());
    for (const Object& object : objects) {
      if (Below(per) != 0) {
        changed.push_back(object);
        continue;
      }
      switch (Below(10)) {
        case 0:  // dropped
          break;
        case 1:  // a new object before it
          changed.push_back(Make(next_id++));
          changed.push_back(object);
          break;
        default:
          changed.push_back(Edit(object));
          break;
      }
    }
    return {Document(objects), Document(changed)};
  }

 private:
  struct Object {
    std::uint32_t id;
    std::uint32_t kind;
    std::uint32_t owner;
    std::int32_t position[3];  // hundredths
    std::uint32_t health;
    std::uint32_t level;
    bool active;
    std::vector<std::uint32_t> tags;
    std::vector<std::uint32_t> inventory;
  };

  std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : engine_() % n; }

  std::int32_t Coordinate() { return static_cast<std::int32_t>(Below(2'000'000)) - 1'000'000; }

  Object Make(std::uint32_t index) {
    Object o;
    o.id = 100000 + index * 3 + Below(3);
    o.kind = Below(8);
    o.owner = Below(64);
    for (std::int32_t& c : o.position) c = Coordinate();
    o.health = Below(101);
    o.level = 1 + Below(60);
    o.active = Below(4) != 0;
    for (std::uint32_t k = 0, count = Below(4); k < count; ++k) o.tags.push_back(Below(12));
    for (std::uint32_t k = 0, count = 1 + Below(5); k < count; ++k)
      o.inventory.push_back(Below(4) == 0 ? Below(1u << 20) : Below(500));
    return o;
  }

  Object Edit(Object o) {
    switch (Below(6)) {
      case 0:
        o.health = Below(101);
        break;
      case 1:
        o.position[Below(3)] = Coordinate();
        break;
      case 2:
        for (std::int32_t& c : o.position) c += static_cast<std::int32_t>(Below(2001)) - 1000;
        break;
      case 3:
        o.kind = Below(8);
        break;
      case 4:
        o.inventory.push_back(Below(500));
        o.active = !o.active;
        break;
      default:
        ++o.level;
        o.health = Below(101);
        break;
    }
    return o;
  }

  static std::string Decimal(std::int32_t hundredths) {
    const std::uint32_t magnitude =
        hundredths < 0 ? 0u - static_cast<std::uint32_t>(hundredths) : hundredths;
    std::string text = hundredths < 0 ? "-" : "";
    text += std::to_string(magnitude / 100);
    text += '.';
    text += static_cast<char>('0' + magnitude / 10 % 10);
    text += static_cast<char>('0' + magnitude % 10);
    return text;
  }

  static std::string Text(const Object& o) {
    static const char* const kKinds[] = {"archer", "knight",  "worker", "scout",
                                         "healer", "builder", "trader", "guard"};
    static const char* const kTags[] = {"\"elite\"",  "\"wounded\"", "\"hidden\"", "\"mounted\"",
                                        "\"ranged\"", "\"melee\"",   "\"boss\"",   "\"summoned\"",
                                        "\"quest\"",  "\"night\"",   "\"flying\"", "\"armored\""};
    std::string t = "{\"id\":" + std::to_string(o.id);
    t += ",\"name\":\"";
    t += kKinds[o.kind];
    t += '_' + std::to_string(o.id) + "\",\"kind\":\"";
    t += kKinds[o.kind];
    t += "\",\"owner\":" + std::to_string(o.owner);
    t += ",\"position\":{\"x\":" + Decimal(o.position[0]) + ",\"y\":" + Decimal(o.position[1]) +
         ",\"z\":" + Decimal(o.position[2]) + "}";
    t += ",\"health\":" + std::to_string(o.health);
    t += ",\"level\":" + std::to_string(o.level);
    t += o.active ? ",\"active\":true" : ",\"active\":false";
    t += ",\"tags\":[";
    for (std::size_t k = 0; k < o.tags.size(); ++k) {
      if (k != 0) t += ',';
      t += kTags[o.tags[k]];
    }
    t += "],\"inventory\":[";
    for (std::size_t k = 0; k < o.inventory.size(); ++k) {
      if (k != 0) t += ',';
      t += std::to_string(o.inventory[k]);
    }
    t += "]}";
    return t;
  }

  static std::vector<std::uint8_t> Document(const std::vector<Object>& objects) {
    std::string text = "[";
    for (std::size_t k = 0; k < objects.size(); ++k) {
      text += k == 0 ? "\n" : ",\n";
      text += Text(objects[k]);
    }
    text += "\n]";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }

  std::mt19937 engine_;
};

}  // namespace quendalith::diff::testing

#endif  // QUENDALITH_SHUNT_NEGOTIATION_TESTING_JSON_TEXT_H_
