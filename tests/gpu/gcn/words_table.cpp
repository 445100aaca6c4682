/*
 * Reads the instruction table from the source tree and answers lookups by assembly text with the
 * instruction's words. The table is parsed on first use and kept for the rest of the process;
 * Words searches it for one line, and Assemble joins the results of several. A malformed row or an
 * unknown line fails the running test but does not end it.
 */
#include "words_table.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

// A test binary with a table of its own names it; the decoder's table is the default.
#ifndef ZEPH_GCN_WORDS_TABLE
#define ZEPH_GCN_WORDS_TABLE "tests/gpu/gcn/gcn_words.txt"
#endif

namespace GcnTest {
namespace {

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    // A blank string has no first character to keep, so it gives an empty one.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<WordsRow> Load() {
    std::vector<WordsRow> rows;
    std::ifstream in(std::string(ZEPH_SOURCE_DIR) + "/" ZEPH_GCN_WORDS_TABLE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto a = line.find(';');
        const auto b = line.find(';', a + 1);
        if (a == std::string::npos || b == std::string::npos) {
            ADD_FAILURE() << "malformed row: " << line;
            continue;
        }
        WordsRow row;
        std::string words = Trim(line.substr(0, a));
        // A leading '!' is a mark on the row and not part of the hex words, so it is dropped
        // before parsing.
        if (!words.empty() && words[0] == '!') {
            words.erase(0, 1);
        }
        std::istringstream ws(words);
        std::string w;
        while (ws >> w) {
            row.words.push_back(static_cast<u32>(std::stoul(w, nullptr, 16)));
        }
        row.assembly = Trim(line.substr(a + 1, b - a - 1));
        row.expected = Trim(line.substr(b + 1));
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

const std::vector<WordsRow>& WordsTable() {
    // Lookups keep references into this vector, which is never changed after loading.
    static const std::vector<WordsRow> rows = Load();
    return rows;
}

std::vector<u32> Words(const std::string& line) {
    for (const WordsRow& row : WordsTable()) {
        // The match is exact, spacing included, and the first matching row wins.
        if (row.assembly == line) {
            return row.words;
        }
    }
    ADD_FAILURE() << "no row for \"" << line << "\" in " ZEPH_GCN_WORDS_TABLE ": add it and run regen_words.py";
    return {};
}

std::vector<u32> Assemble(std::initializer_list<std::string> lines) {
    std::vector<u32> out;
    for (const std::string& l : lines) {
        const std::vector<u32> w = Words(l);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

} // namespace GcnTest
