// Build-time generator of the registration tables and the NID name table.
//   nid_table_gen <names.cpp> <hle.cpp> <table ...> -- [name list ...] [--platform <name list>]
//       the sorted NID name table and the table of every row of every registration table; a row
//       whose name the platform's list lacks but has with one letter changed is refused as a
//       misspelling (its NID would match no import)
//   nid_table_gen --bodies <table> <out.inc>
//       one table's body lists, each a function returning the rows that register something
//
// A registration table holds, one per line, rows "library module name body" and section lines
// "@bodies Namespace::Function [LogClass]"; '#' starts a comment. The body of a row is
//   Function          the C++ function it binds (looked up in the section's namespace)
//   sce:Function      a POSIX-style function behind a sce name: its error number becomes a kernel code
//   object:Variable   a data object, registered with the variable's address
//   stub              a named stub that logs in the section's log class
//   shared-stub       the log class's one shared stub
//   -                 nothing registers the row: its library is not built yet
// Every row that registers something belongs to the section above it; rows register in table
// order. A name list holds one symbol name per line; missing name lists are skipped.
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orbis/core/loader/nid.h"

#include "orbis/common/false_positives.h"

namespace {

enum class BodyKind { Function, SceFunction, Object, Stub, SharedStub, None };

struct Section {
    std::string ns;       // "Libraries::Pad"
    std::string function; // "HleBodies"
    std::string log_class;
    int line = 0;
};

struct Row {
    std::string library, module, name;
    BodyKind kind = BodyKind::None;
    std::string target; // the C++ function or variable
    int line = 0;
    int section = -1;
};

struct Table {
    std::string path;
    std::vector<Section> sections;
    std::vector<Row> rows;
};

std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

bool IsIdentifier(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) {
        return false;
    }
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

// "A::B::c" with every part an identifier.
bool IsQualifiedName(const std::string& s) {
    std::size_t start = 0;
    while (true) {
        const std::size_t sep = s.find("::", start);
        if (!IsIdentifier(s.substr(start, sep == std::string::npos ? std::string::npos : sep - start))) {
            return false;
        }
        if (sep == std::string::npos) {
            return true;
        }
        start = sep + 2;
    }
}

// A symbol name as the platform spells it: printable, no spaces or quotes.
bool IsSymbolName(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!std::isgraph(static_cast<unsigned char>(c)) || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

bool ParseBody(const std::string& text, Row& row) {
    auto target = [&](std::string_view prefix, BodyKind kind) {
        if (text.rfind(prefix, 0) != 0) {
            return false;
        }
        row.kind = kind;
        row.target = text.substr(prefix.size());
        return IsQualifiedName(row.target);
    };
    if (text == "-") {
        row.kind = BodyKind::None;
        return true;
    }
    if (text == "stub") {
        row.kind = BodyKind::Stub;
        return true;
    }
    if (text == "shared-stub") {
        row.kind = BodyKind::SharedStub;
        return true;
    }
    if (text.find(':') != std::string::npos && text.find("::") != text.find(':')) {
        return target("sce:", BodyKind::SceFunction) || target("object:", BodyKind::Object);
    }
    row.kind = BodyKind::Function;
    row.target = text;
    return IsQualifiedName(text);
}

// The one reader of the format. Errors name the file and line.
bool ParseTable(const std::string& path, Table& table, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    table.path = path;
    auto fail = [&](int line, const std::string& message) {
        error = path + ":" + std::to_string(line) + ": " + message;
        return false;
    };
    std::set<std::pair<std::string, std::string>> seen;
    std::set<std::string> functions;
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        text = text.substr(0, text.find('#'));
        std::istringstream stream(text);
        std::vector<std::string> fields;
        for (std::string field; stream >> field;) {
            fields.push_back(field);
        }
        if (fields.empty()) {
            continue;
        }
        if (fields[0] == "@bodies") {
            if (fields.size() < 2 || fields.size() > 3) {
                return fail(line, "expected '@bodies Namespace::Function [LogClass]'");
            }
            const std::size_t sep = fields[1].rfind("::");
            Section section;
            section.line = line;
            if (sep == std::string::npos || !IsQualifiedName(fields[1])) {
                return fail(line, "'" + fields[1] + "' is not a qualified function name");
            }
            section.ns = fields[1].substr(0, sep);
            section.function = fields[1].substr(sep + 2);
            if (fields.size() == 3) {
                if (!IsIdentifier(fields[2])) {
                    return fail(line, "'" + fields[2] + "' is not a log class");
                }
                section.log_class = fields[2];
            }
            if (!functions.insert(fields[1]).second) {
                return fail(line, "a second section " + fields[1]);
            }
            table.sections.push_back(section);
            continue;
        }
        if (fields[0][0] == '@') {
            return fail(line, "unknown directive " + fields[0]);
        }
        if (fields.size() != 4) {
            return fail(line, "expected 'library module name body'");
        }
        Row row;
        row.library = fields[0];
        row.module = fields[1];
        row.name = fields[2];
        row.line = line;
        row.section = static_cast<int>(table.sections.size()) - 1;
        if (!IsIdentifier(row.library) || !IsIdentifier(row.module) || !IsSymbolName(row.name)) {
            return fail(line, "a library, module or symbol name with characters no name has");
        }
        if (!ParseBody(fields[3], row)) {
            return fail(line, "'" + fields[3] +
                                  "' is not a body: a function, sce:function, object:variable, stub, shared-stub or -");
        }
        if (row.kind != BodyKind::None && row.section < 0) {
            return fail(line, row.name + " registers something but no '@bodies' section is open");
        }
        if ((row.kind == BodyKind::Stub || row.kind == BodyKind::SharedStub) &&
            table.sections[row.section].log_class.empty()) {
            return fail(line, row.name + " is a stub, but its section names no log class");
        }
        if (!seen.insert({row.library, row.name}).second) {
            return fail(line, row.library + " " + row.name + " has a row above");
        }
        table.rows.push_back(row);
    }
    for (std::size_t s = 0; s < table.sections.size(); ++s) {
        bool any = false;
        for (const Row& row : table.rows) {
            any |= row.section == static_cast<int>(s) && row.kind != BodyKind::None;
        }
        if (!any) {
            return fail(table.sections[s].line, "section " + table.sections[s].function + " registers nothing");
        }
    }
    return true;
}

std::string Entry(const Row& row, const Section& section) {
    const std::string head = "{" + Quote(row.library) + ", " + Quote(row.name) + ", ";
    switch (row.kind) {
    case BodyKind::Function:
        return head + "::Core::HleEntry<&" + row.target + ">()}";
    case BodyKind::SceFunction:
        return head + "::Core::HleEntry<&::Libraries::Kernel::OrbisWrapperImpl<&" + row.target + ">::wrap>()}";
    case BodyKind::Object:
        return head + "reinterpret_cast<u64>(&" + row.target + "), ::Core::Loader::SymbolType::Object}";
    case BodyKind::Stub:
        return head + "::Core::HleEntry<&::Core::NamedStub<::Common::Log::Class::" + section.log_class + ", " +
               Quote(row.name) + ">>()}";
    case BodyKind::SharedStub:
        return head + "::Core::HleEntry<&::Core::StubbedFunction<::Common::Log::Class::" + section.log_class + ">>()}";
    case BodyKind::None:
        break;
    }
    return {};
}

// A stub row with a platform-style name, which is what a library names the body of such a call:
// the library must not have a function of that name, or the body would be left out while the
// stub answers. (C names such as "free" are left alone: the host's C library has them too.)
bool Probed(const Row& row) {
    return (row.kind == BodyKind::Stub || row.kind == BodyKind::SharedStub) && IsIdentifier(row.name) &&
           row.name.rfind("sce", 0) == 0;
}

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
int WriteBodies(const Table& table, const std::string& out_path) {
    std::ostringstream out;
    int out_line = 1;
    auto put = [&](const std::string& text) {
        out << text << "\n";
        ++out_line;
    };
    auto at_table = [&](int line) { put("#line " + std::to_string(line) + " " + Quote(table.path)); };
    auto at_out = [&] { put("#line " + std::to_string(out_line + 1) + " " + Quote(out_path)); };
    const std::string file = table.path.substr(table.path.rfind('/') + 1);
    put("// Generated from " + file + " by nid_table_gen; do not edit.");
    put("#include <span>");
    put("#include \"orbis/core/loader/hle.h\"");
    put("#include \"orbis/core/loader/named_stub.h\"");
    for (std::size_t s = 0; s < table.sections.size(); ++s) {
        const Section& section = table.sections[s];
        put("namespace " + section.ns + " {");
        at_table(section.line);
        put("std::span<const ::Core::HleBody> " + section.function + "() {");
        at_out();
        put("    static const ::Core::HleBody bodies[] = {");
        for (const Row& row : table.rows) {
            if (row.section == static_cast<int>(s) && row.kind != BodyKind::None) {
                at_table(row.line);
                put("        " + Entry(row, section) + ",");
            }
        }
        at_out();
        put("    };");
        put("    return bodies;");
        put("}");
        put("} // namespace " + section.ns);
    }
    bool probes = false;
    for (const Row& row : table.rows) {
        probes |= Probed(row);
    }
    if (probes) {
        // The fallbacks sit outside every library namespace, so a body of the same name in the
        // section's namespace is found first.
        put("namespace {");
        put("namespace zeph_hle_no_body {");
        std::set<std::string> declared;
        for (const Row& row : table.rows) {
            if (Probed(row) && declared.insert(row.name).second) {
                put("[[maybe_unused]] constexpr ::Core::HleNoBody " + row.name + "{};");
            }
        }
        put("} // namespace zeph_hle_no_body");
        put("} // namespace");
        for (std::size_t s = 0; s < table.sections.size(); ++s) {
            put("namespace " + table.sections[s].ns + "::zeph_hle_probe_" + table.sections[s].function + " {");
            put("using namespace ::zeph_hle_no_body;");
            for (const Row& row : table.rows) {
                if (row.section == static_cast<int>(s) && Probed(row)) {
                    at_table(row.line);
                    put("static_assert(::Core::IsHleNoBody<decltype(" + row.name + ")>, \"" + row.name +
                        " is a stub row, but the library has a body of that name: name the body in the row\");");
                }
            }
            at_out();
            put("} // namespace");
        }
    }
    std::ofstream file_out(out_path);
    file_out << out.str();
    return file_out ? 0 : 1;
}
ZEPH_GCC_FALSE_POSITIVE_END

// A name of `names` one edit (a letter deleted, inserted, changed or two swapped) away from
// `name`, or empty.
std::string OneEditAway(const std::string& name, const std::set<std::string>& names) {
    static const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    auto known = [&](const std::string& candidate) { return names.contains(candidate); };
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size()) {
            if (std::string s = name.substr(0, i) + name.substr(i + 1); known(s)) {
                return s;
            }
            if (i + 1 < name.size()) {
                std::string s = name;
                std::swap(s[i], s[i + 1]);
                if (s != name && known(s)) {
                    return s;
                }
            }
        }
        for (char c : letters) {
            if (std::string s = name.substr(0, i) + c + name.substr(i); known(s)) {
                return s;
            }
            if (i < name.size() && c != name[i]) {
                std::string s = name;
                s[i] = c;
                if (known(s)) {
                    return s;
                }
            }
        }
    }
    return {};
}

int WriteTables(int argc, char** argv) {
    std::vector<Table> tables;
    int arg = 3;
    for (; arg < argc && std::string(argv[arg]) != "--"; ++arg) {
        Table table;
        std::string error;
        if (!ParseTable(argv[arg], table, error)) {
            std::cerr << error << "\n";
            return 1;
        }
        tables.push_back(std::move(table));
    }
    // A (library, name) pair has one row in all tables, and a library lives in one module.
    std::map<std::pair<std::string, std::string>, std::string> where;
    std::map<std::string, std::pair<std::string, std::string>> module_of;
    for (const Table& table : tables) {
        for (const Row& row : table.rows) {
            const std::string here = table.path + ":" + std::to_string(row.line);
            const auto [it, fresh] = where.emplace(std::pair{row.library, row.name}, here);
            if (!fresh) {
                std::cerr << here << ": " << row.library << " " << row.name << " already has a row at " << it->second
                          << "\n";
                return 1;
            }
            const auto [mod, new_library] = module_of.emplace(row.library, std::pair{row.module, here});
            if (!new_library && mod->second.first != row.module) {
                std::cerr << here << ": " << row.library << " is in module " << mod->second.first << " at "
                          << mod->second.second << "\n";
                return 1;
            }
        }
    }
    // NID -> name; the first name seen for a NID wins. Names without a readable form are left out.
    std::map<std::string, std::string> names;
    auto add_name = [&](const std::string& name) {
        if (name.empty() || Core::Loader::FuncNameValue(name)) {
            return;
        }
        names.emplace(Core::Loader::ComputeNid(name), name);
    };
    for (const Table& table : tables) {
        for (const Row& row : table.rows) {
            add_name(row.name);
        }
    }
    std::set<std::string> platform;
    for (int i = arg + 1; i < argc; ++i) {
        const bool is_platform = std::string(argv[i]) == "--platform" && i + 1 < argc;
        if (is_platform) {
            ++i;
        }
        std::ifstream in(argv[i]);
        std::string line;
        while (std::getline(in, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
                line.pop_back();
            }
            add_name(line);
            if (is_platform && !line.empty()) {
                platform.insert(line);
            }
        }
    }
    if (!platform.empty()) {
        for (const Table& table : tables) {
            for (const Row& row : table.rows) {
                if (platform.contains(row.name) || Core::Loader::FuncNameValue(row.name)) {
                    continue;
                }
                if (const std::string known = OneEditAway(row.name, platform); !known.empty()) {
                    std::cerr << table.path << ":" << row.line << ": " << row.name
                              << " is not a platform symbol name; the platform's is " << known << "\n";
                    return 1;
                }
            }
        }
    }
    // std::map orders by std::string comparison, which is the byte order of C strings here.
    {
        std::ofstream out(argv[1]);
        out << "// Generated by nid_table_gen; do not edit.\n#include \"orbis/core/loader/nid_name_table.h\"\n"
               "namespace Core::Loader {\nconst NidNameRow kNidNameRows[] = {\n";
        // Each name is its own literal ending in "\0", so a name starting with a digit cannot
        // extend the previous octal escape.
        std::string blob;
        std::size_t offset = 0;
        for (const auto& [nid, name] : names) {
            out << "{" << Quote(nid) << "," << offset << "u},\n";
            blob += Quote(name).insert(Quote(name).size() - 1, "\\0") + "\n";
            offset += name.size() + 1;
        }
        if (names.empty()) {
            out << "{\"\", 0u},\n";
        }
        if (offset > 0xFFFFFFFFu) {
            std::cerr << "name blob too large\n";
            return 1;
        }
        out << "};\nconst std::size_t kNidNameRowCount = " << names.size() << ";\nconst char kNidNameBlob[] =\n"
            << (blob.empty() ? std::string("\"\"\n") : blob) << ";\n}\n";
        if (!out) {
            return 1;
        }
    }
    {
        std::ofstream out(argv[2]);
        out << "// Generated by nid_table_gen; do not edit.\n#include \"orbis/core/loader/hle_table.h\"\n"
               "namespace Core {\nconst HleTableRow kHleTableRows[] = {\n";
        std::size_t count = 0;
        for (const Table& table : tables) {
            for (const Row& row : table.rows) {
                out << "{" << Quote(row.library) << "," << Quote(row.module) << "," << Quote(row.name) << ","
                    << Quote(Core::Loader::NidOfSymbolName(row.name)) << "},\n";
                ++count;
            }
        }
        out << "};\nconst std::size_t kHleTableRowCount = " << count << ";\n}\n";
        if (!out) {
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--bodies") {
        Table table;
        std::string error;
        if (!ParseTable(argv[2], table, error)) {
            std::cerr << error << "\n";
            return 1;
        }
        return WriteBodies(table, argv[3]);
    }
    if (argc < 4) {
        std::cerr << "usage: nid_table_gen <names.cpp> <hle.cpp> <table ...> -- [name lists]\n"
                     "       nid_table_gen --bodies <table> <out.inc>\n";
        return 1;
    }
    return WriteTables(argc, argv);
}
