// Tests only: raw syntax trees written by hand and a loader that serves
// them, for checks of trees no bundle can express.
#ifndef QUENDALITH_SCHEMA_TESTING_RAW_H_
#define QUENDALITH_SCHEMA_TESTING_RAW_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "schema/ast_loader.h"
#include "schema/raw_ast.h"
#include "schema/testing/printing.h"

namespace quendalith::schema::raw_testing {

// Builds syntax trees node by node and serves them through the loader interface. At stamps a node
// with its source position and hands the same node back, so the Add helpers can set a member in
// the same expression. Those helpers take the path from the file or owner they are given, so File
// or AddType has to run before them. FakeLoader keeps one maker function per path; a test
// registers it with Set before the load and can read calls() after it.
template <typename Node>
Node& At(Node& node, std::string_view path, std::uint64_t line, std::uint64_t column = 1) {
  // Through the base: some nodes have a member named path of their own.
  static_cast<SourceRef&>(node) = SourceRef{qsl::string(path), line, column};
  return node;
}

// A file with a package and imports at lines 1, 2, 3, ...
inline RawSchemaFile File(const std::string& path, const char* package,
                          const std::vector<std::string>& imports = {}) {
  RawSchemaFile file;
  file.path = path;
  if (package != nullptr) {
    At(file.packages.emplace_back(), path, 1).name = package;
  }
  std::uint64_t line = 2;
  for (const std::string& import : imports) {
    At(file.imports.emplace_back(), path, line++).path = import;
  }
  return file;
}

inline RawEnumDefinition& AddEnum(RawSchemaFile& file, const char* name,
                                  std::initializer_list<std::pair<const char*, std::uint64_t>> values,
                                  std::uint64_t line = 10) {
  RawEnumDefinition& e = *file.enums.emplace_back(NewNode<RawEnumDefinition>());
  At(e, file.path, line).name = name;
  // Values share the enum's line and are told apart by column: three values at the default line
  // are at 10:3, 10:4 and 10:5.
  std::uint64_t column = 3;
  for (const auto& [value_name, number] : values) {
    auto& v = At(e.values.emplace_back(), file.path, line, column++);
    v.name = value_name;
    v.value = number;
  }
  return e;
}

inline RawTypeDefinition& AddType(RawSchemaFile& file, const char* name, std::uint64_t line = 20) {
  RawTypeDefinition& t = *file.types.emplace_back(NewNode<RawTypeDefinition>());
  At(t, file.path, line).name = name;
  return t;
}

// The field, its type and the type's parameters share one line, at columns 3, 5 and 9; several
// parameters all get column 9.
template <typename Owner>
RawFieldDefinition& AddField(Owner& owner, const char* name, std::uint64_t id,
                             const char* type, std::vector<const char*> parameters = {},
                             std::uint64_t line = 30) {
  RawFieldDefinition& f = At(owner.fields.emplace_back(), owner.path, line, 3);
  f.name = name;
  f.field_id = id;
  At(f.type, owner.path, line, 5).name = type;
  for (const char* p : parameters) At(f.type.parameters.emplace_back(), owner.path, line, 9).name = p;
  return f;
}

inline RawComponentDefinition& AddComponent(RawSchemaFile& file, const char* name,
                                            std::vector<std::uint64_t> ids,
                                            std::uint64_t line = 40) {
  RawComponentDefinition& c = At(file.components.emplace_back(), file.path, line);
  c.name = name;
  // Ids go one line below the component, so with the default line they are at 41, all at column 1.
  for (std::uint64_t id : ids) At(c.ids.emplace_back(), file.path, line + 1).id = id;
  return c;
}

// Serves trees by path, made afresh at each request, and counts requests.
class FakeLoader final : public AstLoader {
 public:
  void Set(const std::string& path, std::function<RawSchemaFile()> make) { files_[path] = make; }
  Result<LoadedFile, AstLoaderErrorCode> LoadFile(const qsl::string& path) const override {
    // Counted before the lookup, so a request for an unknown path counts too. The counter is
    // mutable because LoadFile is const.
    ++calls_;
    auto it = files_.find(std::string(path));
    if (it == files_.end()) {
      return MakeError(AstLoaderErrorCode::kFileNotFound,
                       path + ":0:0: error: file not contained within schema bundle.");
    }
    return LoadedFile(it->second(), path);
  }
  int calls() const { return calls_; }

 private:
  std::map<std::string, std::function<RawSchemaFile()>> files_;
  mutable int calls_ = 0;
};

}  // namespace quendalith::schema::raw_testing

#endif  // QUENDALITH_SCHEMA_TESTING_RAW_H_
