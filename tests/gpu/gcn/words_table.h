#pragma once
// The checked-in table of GCN instruction words made by the assembler (gcn_words.txt), and
// programs assembled from it by looking up each line's assembly text.
#include <initializer_list>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace GcnTest {

struct WordsRow {
    std::vector<u32> words;
    std::string assembly;
    std::string expected; // "key=value" pairs
};

const std::vector<WordsRow>& WordsTable();

// The words of the table row whose assembly is `line`; fails the current test when none is.
std::vector<u32> Words(const std::string& line);
// The words of all lines one after another.
std::vector<u32> Assemble(std::initializer_list<std::string> lines);

} // namespace GcnTest
