// The system modules the platform knows: id, flags, name and dependency list (row indices,
// the row itself first). Rows without a name are unused indices.
#include "orbis/internals/sysmodule/sysmodule_table.h"

namespace Libraries::SysModule {

namespace {

// Describes the system modules as constant data in two layers: short arrays of row indices, and a
// table whose rows point at those arrays. A reader enters at a row, by position or by matching an
// id, then takes the row's list pointer and count to reach the other rows involved. Position ties
// the layers together: the number in an array's name, its first element and the place of the row
// that uses it must agree. The compiler checks neither that agreement nor the counts, so a change
// to an array has to be carried into its row by hand. Handles and load counts cannot be kept here,
// because the table is const.
constexpr u16 kDeps5[] = {5};
// A single element means that the row names no other row, and its table entry then has a count of
// 1, not 0. Many other lists contain 6, so giving this module another index would mean editing
// them all.
constexpr u16 kDeps6[] = {6};
// The values are row positions, not module ids: the 6 here leads to the row whose id is
// 0x8000001d.
constexpr u16 kDeps7[] = {7, 6};
constexpr u16 kDeps8[] = {8};
constexpr u16 kDeps9[] = {9};
// No array exists for 10 because row 10 is an unused index. The gap is kept so that later indices
// stay valid. After its own index, this list holds the whole list of row 7, {7, 6}.
constexpr u16 kDeps11[] = {11, 7, 6};
// A list need not hold everything reachable from it. Rows 11 and 7 both name 6, which is not
// listed here, so a reader that wants the full set must also follow the lists of the rows named:
// 12 leads to 11, and 11 leads to 6.
constexpr u16 kDeps12[] = {12, 11, 7};
// Row 12 is named here without the 11 and 7 from its own list. Row 37 has id 0 in the table, so
// naming it by index is what makes it possible to point at it unambiguously.
constexpr u16 kDeps13[] = {13, 12, 8, 37};
constexpr u16 kDeps14[] = {14, 11, 7, 6};
constexpr u16 kDeps15[] = {15, 14, 7, 6};
constexpr u16 kDeps16[] = {16};
constexpr u16 kDeps17[] = {17, 7};
constexpr u16 kDeps18[] = {18};
constexpr u16 kDeps19[] = {19, 6};
// The run 20, 39, 9, 19, 5 appears whole inside the lists of 40, 41 and 225, among others, so a
// change here has to be repeated there. Rows 22 and 23 hold the same five indices with 19 before
// 9, so a text search for one order does not find the other.
constexpr u16 kDeps20[] = {20, 39, 9, 19, 5};
constexpr u16 kDeps21[] = {21, 9, 5};
// Holds the five rows of list 20 plus 8 and 6. The 6 is what row 19 needs, which list 20 itself
// leaves to be found through 19. All eight entries recur as a block in the lists of 41, 42, 291,
// 293 and 295.
constexpr u16 kDeps22[] = {22, 20, 39, 19, 9, 8, 6, 5};
constexpr u16 kDeps23[] = {23, 22, 20, 39, 19, 9, 5};
// Row 19 is in the list of 23 but not in this one, so it is reached only by following 23, 22 or 20
// from here.
constexpr u16 kDeps24[] = {24, 23, 22, 20, 39, 9, 5};
constexpr u16 kDeps25[] = {25, 27, 9, 6};
constexpr u16 kDeps26[] = {26, 8, 6};
constexpr u16 kDeps27[] = {27, 6};
constexpr u16 kDeps28[] = {28};
constexpr u16 kDeps29[] = {29, 8};
// A chain in one list: 30 names 38, and 38 in turn names 37. The lists of 49 and 50 both end with
// these three entries, so an added dependency would have to go into all three arrays and their
// counts.
constexpr u16 kDeps30[] = {30, 38, 37};
constexpr u16 kDeps31[] = {31, 7};
// The jump from 31 to 34 is not a gap of unused indices. Rows 32 and 33 have names, but the table
// gives them a null list and a count of 0, so they do not even list themselves.
constexpr u16 kDeps34[] = {34};
constexpr u16 kDeps35[] = {35};
constexpr u16 kDeps36[] = {36};
// This row has id 0 but is in use: 13, 30, 38, 49 and 50 name it. An empty name marks an unused
// row; an id of 0 does not.
constexpr u16 kDeps37[] = {37};
constexpr u16 kDeps38[] = {38, 37};
constexpr u16 kDeps39[] = {39, 9, 5};
// Built by writing out the list of each dependency in turn, with repeats kept: 40 itself, then
// list 20 (5 entries), list 39 (3), 9, list 19 (2) and 5, which gives 1 + 5 + 3 + 1 + 2 + 1 = 13.
// Row 5 therefore occurs three times, and a reader that must handle a row only once has to filter
// repeats itself.
constexpr u16 kDeps40[] = {40, 20, 39, 9, 19, 5, 39, 9, 5, 9, 19, 6, 5};
// Nested lists again: 41, then list 23 (7 entries), list 22 (8), list 40 (13), list 20 (5), list
// 39 (3), 9 and 5. That makes 1 + 7 + 8 + 13 + 5 + 3 + 2 = 39, the count in the row. A change to
// any of those inner lists alters this one and its count as well.
constexpr u16 kDeps41[] = {41, 23, 22, 20, 39, 19, 9, 5, 22, 20, 39, 19, 9, 8, 6, 5, 40, 20, 39, 9, 19, 5, 39, 9, 5, 9, 19, 6, 5, 20, 39, 9, 19, 5, 39, 9, 5, 9, 5};
// List 22 in full, followed by a 6 that list 22 already contains; the repeat is included in the
// count of 10.
constexpr u16 kDeps42[] = {42, 22, 20, 39, 19, 9, 8, 6, 5, 6};
// Indices 43 to 48 are unused, hence the jump from 42. The five entries are 49, then 114, then the
// whole list of row 30.
constexpr u16 kDeps49[] = {49, 114, 30, 38, 37};
// List 49 with 50 in front, so three levels are written out flat: 50 names 49, 49 names 30, and 30
// names 38 and 37.
constexpr u16 kDeps50[] = {50, 49, 114, 30, 38, 37};
constexpr u16 kDeps51[] = {51, 16};
constexpr u16 kDeps52[] = {52};
// Names 22 and 20 but leaves out 39, 9, 8 and 6, which list 22 has. Those come in only if the list
// of 22 is followed too.
constexpr u16 kDeps53[] = {53, 22, 20, 19, 5};
constexpr u16 kDeps54[] = {54, 16, 15, 14};
constexpr u16 kDeps55[] = {55, 23, 22, 20, 39, 19, 5};
// Row 22 is already in the list of 23. Naming it again matters to a reader that looks at this
// array alone and adds nothing for one that follows each list.
constexpr u16 kDeps56[] = {56, 23, 22};
constexpr u16 kDeps57[] = {57};
constexpr u16 kDeps58[] = {58, 23, 22};
constexpr u16 kDeps59[] = {59};
constexpr u16 kDeps60[] = {60};
constexpr u16 kDeps61[] = {61};
constexpr u16 kDeps62[] = {62, 6};
constexpr u16 kDeps63[] = {63, 7, 6};
constexpr u16 kDeps64[] = {64};
constexpr u16 kDeps65[] = {65};
constexpr u16 kDeps66[] = {66, 82};
// This pair is embedded in the lists of 198 and 225, so a further dependency for row 67 belongs in
// those two arrays as well.
constexpr u16 kDeps67[] = {67, 16};
constexpr u16 kDeps68[] = {68};
constexpr u16 kDeps69[] = {69};
constexpr u16 kDeps70[] = {70};
constexpr u16 kDeps71[] = {71};
// Rows 161 and 162 are easy to mix up. Row 72 pairs 80 with 161, rows 163 and 191 pair it with
// 162, and row 164 names 80 alone.
constexpr u16 kDeps72[] = {72, 80, 161};
constexpr u16 kDeps73[] = {73};
// Row 74 is unused, so there is no array between 73 and 75.
constexpr u16 kDeps75[] = {75, 17};
constexpr u16 kDeps76[] = {76, 31};
constexpr u16 kDeps77[] = {77};
constexpr u16 kDeps78[] = {78, 6};
constexpr u16 kDeps79[] = {79, 6};
constexpr u16 kDeps80[] = {80};
constexpr u16 kDeps81[] = {81, 6};
constexpr u16 kDeps82[] = {82, 6};
constexpr u16 kDeps83[] = {83};
constexpr u16 kDeps84[] = {84};
constexpr u16 kDeps85[] = {85};
constexpr u16 kDeps86[] = {86};
constexpr u16 kDeps87[] = {87, 29, 6};
// The same two dependencies as rows 56 and 58, but with 22 before 23. Lists are not sorted, so
// compare them as sets if order does not matter.
constexpr u16 kDeps88[] = {88, 22, 23};
// List 54 with 89 in front. It stops at 14, although row 14 goes on to name 11, 7 and 6.
constexpr u16 kDeps89[] = {89, 54, 16, 15, 14};
constexpr u16 kDeps90[] = {90, 6};
constexpr u16 kDeps91[] = {91, 16};
constexpr u16 kDeps92[] = {92};
constexpr u16 kDeps93[] = {93, 26};
constexpr u16 kDeps94[] = {94};
constexpr u16 kDeps95[] = {95, 9, 28, 26};
constexpr u16 kDeps96[] = {96};
constexpr u16 kDeps97[] = {97};
constexpr u16 kDeps98[] = {98};
// Rows 97 and 98 carry the same name, with ids 0xa3 and 0x106 and different flags. A search by
// name from the start stops at 97, so use the index or the id to tell them apart.
constexpr u16 kDeps99[] = {99};
constexpr u16 kDeps100[] = {100};
constexpr u16 kDeps101[] = {101};
constexpr u16 kDeps102[] = {102};
constexpr u16 kDeps103[] = {103, 16};
constexpr u16 kDeps104[] = {104};
constexpr u16 kDeps105[] = {105};
constexpr u16 kDeps106[] = {106};
constexpr u16 kDeps107[] = {107};
constexpr u16 kDeps108[] = {108};
constexpr u16 kDeps109[] = {109};
constexpr u16 kDeps110[] = {110};
constexpr u16 kDeps111[] = {111};
constexpr u16 kDeps112[] = {112};
constexpr u16 kDeps113[] = {113};
constexpr u16 kDeps114[] = {114};
// Has id 0 in the table and is named by the lists of 49, 50 and 233, which refer to it by index.
constexpr u16 kDeps115[] = {115};
constexpr u16 kDeps116[] = {116};
constexpr u16 kDeps117[] = {117};
// Shared dependency of rows 118, 178 and 248.
constexpr u16 kDeps118[] = {118, 117};
constexpr u16 kDeps119[] = {119};
constexpr u16 kDeps120[] = {120};
constexpr u16 kDeps121[] = {121};
constexpr u16 kDeps122[] = {122};
constexpr u16 kDeps123[] = {123};
constexpr u16 kDeps124[] = {124, 16};
constexpr u16 kDeps125[] = {125};
constexpr u16 kDeps126[] = {126};
constexpr u16 kDeps127[] = {127};
constexpr u16 kDeps128[] = {128};
constexpr u16 kDeps129[] = {129};
constexpr u16 kDeps130[] = {130};
constexpr u16 kDeps131[] = {131};
constexpr u16 kDeps132[] = {132};
constexpr u16 kDeps133[] = {133};
constexpr u16 kDeps134[] = {134};
constexpr u16 kDeps135[] = {135};
constexpr u16 kDeps136[] = {136};
constexpr u16 kDeps137[] = {137};
constexpr u16 kDeps138[] = {138};
constexpr u16 kDeps139[] = {139};
constexpr u16 kDeps140[] = {140};
constexpr u16 kDeps141[] = {141};
constexpr u16 kDeps142[] = {142};
constexpr u16 kDeps143[] = {143};
constexpr u16 kDeps144[] = {144};
constexpr u16 kDeps145[] = {145};
constexpr u16 kDeps146[] = {146};
constexpr u16 kDeps147[] = {147};
constexpr u16 kDeps148[] = {148};
constexpr u16 kDeps149[] = {149};
constexpr u16 kDeps150[] = {150};
constexpr u16 kDeps151[] = {151};
constexpr u16 kDeps152[] = {152};
constexpr u16 kDeps153[] = {153};
// Kept shallow, unlike its neighbour: 155 and 192 appear as single entries, although their own
// lists have 30 and 24. Whether a dependency is written out in full differs from list to list, so
// the length says nothing about how many rows are finally involved.
constexpr u16 kDeps154[] = {154, 155, 147, 192, 27, 6};
// Made of 155, list 266 (4 entries), 255 and list 192 (24), so 1 + 4 + 1 + 24 = 30. List 192
// contains list 266 again, which is why 266, 90, 6, 8 shows up twice.
constexpr u16 kDeps155[] = {155, 266, 90, 6, 8, 255, 192, 116, 266, 90, 6, 8, 12, 11, 7, 17, 7, 26, 8, 6, 257, 130, 39, 9, 5, 19, 6, 5, 8, 9};
constexpr u16 kDeps156[] = {156};
constexpr u16 kDeps157[] = {157};
constexpr u16 kDeps158[] = {158, 6};
constexpr u16 kDeps159[] = {159, 6};
constexpr u16 kDeps160[] = {160};
constexpr u16 kDeps161[] = {161};
constexpr u16 kDeps162[] = {162};
constexpr u16 kDeps163[] = {163, 80, 162};
constexpr u16 kDeps164[] = {164, 80};
constexpr u16 kDeps165[] = {165};
constexpr u16 kDeps166[] = {166};
constexpr u16 kDeps167[] = {167};
constexpr u16 kDeps168[] = {168};
constexpr u16 kDeps169[] = {169};
constexpr u16 kDeps170[] = {170};
constexpr u16 kDeps171[] = {171};
constexpr u16 kDeps172[] = {172};
constexpr u16 kDeps173[] = {173, 6};
constexpr u16 kDeps174[] = {174};
constexpr u16 kDeps175[] = {175};
constexpr u16 kDeps176[] = {176, 59};
constexpr u16 kDeps177[] = {177};
constexpr u16 kDeps178[] = {178, 117};
// Rows 31 and 17 each name 7, which is not listed here and is found only through their own lists.
constexpr u16 kDeps179[] = {179, 6, 172, 31, 17, 73};
constexpr u16 kDeps180[] = {180, 6};
constexpr u16 kDeps181[] = {181};
constexpr u16 kDeps182[] = {182, 183};
// Id 0 again: rows 182 and 224 refer to this row by index.
constexpr u16 kDeps183[] = {183};
// Takes list 19 whole, including its 6, where list 20 names 19 without it.
constexpr u16 kDeps184[] = {184, 19, 6};
constexpr u16 kDeps185[] = {185};
constexpr u16 kDeps186[] = {186};
constexpr u16 kDeps187[] = {187};
constexpr u16 kDeps188[] = {188, 6};
constexpr u16 kDeps189[] = {189, 6};
constexpr u16 kDeps190[] = {190, 6};
constexpr u16 kDeps191[] = {191, 80, 162};
// After 192 and 116 come list 266 (4), list 12 (3), list 17 (2), list 26 (3), list 257 (2), list
// 39 (3), list 19 (2), then 5, 8 and 9, for 24 in all. The block is embedded in lists 155 and 263,
// so an edit here changes three counts.
constexpr u16 kDeps192[] = {192, 116, 266, 90, 6, 8, 12, 11, 7, 17, 7, 26, 8, 6, 257, 130, 39, 9, 5, 19, 6, 5, 8, 9};
constexpr u16 kDeps193[] = {193};
// Four lists follow the row itself: 29 (2 entries), 27 (2), 14 (4) and 11 (3), so 1 + 2 + 2 + 4 +
// 3 = 12. List 11 is already inside list 14, hence the 11, 7, 6 twice at the end.
constexpr u16 kDeps194[] = {194, 29, 8, 27, 6, 14, 11, 7, 6, 11, 7, 6};
constexpr u16 kDeps195[] = {195};
constexpr u16 kDeps196[] = {196};
constexpr u16 kDeps197[] = {197};
constexpr u16 kDeps198[] = {198, 67, 16};
constexpr u16 kDeps199[] = {199};
constexpr u16 kDeps200[] = {200};
constexpr u16 kDeps201[] = {201, 16};
constexpr u16 kDeps202[] = {202, 16};
constexpr u16 kDeps203[] = {203};
constexpr u16 kDeps204[] = {204};
// List 82 followed by list 12. The 6 comes from 82; list 12 does not supply it.
constexpr u16 kDeps205[] = {205, 82, 6, 12, 11, 7};
constexpr u16 kDeps206[] = {206};
constexpr u16 kDeps207[] = {207};
constexpr u16 kDeps208[] = {208};
constexpr u16 kDeps209[] = {209};
constexpr u16 kDeps210[] = {210};
// List 205 with 211 in front, so its count has to stay one higher than the count of row 205.
constexpr u16 kDeps211[] = {211, 205, 82, 6, 12, 11, 7};
constexpr u16 kDeps212[] = {212};
// Indices 213 to 220 are unused, and the numbering resumes here.
constexpr u16 kDeps221[] = {221};
constexpr u16 kDeps222[] = {222};
constexpr u16 kDeps223[] = {223};
constexpr u16 kDeps224[] = {224, 183};
// The row itself, then list 20 (5), list 39 (3) and list 67 (2), which gives 11.
constexpr u16 kDeps225[] = {225, 20, 39, 9, 19, 5, 39, 9, 5, 67, 16};
constexpr u16 kDeps226[] = {226};
constexpr u16 kDeps227[] = {227, 6};
constexpr u16 kDeps228[] = {228};
constexpr u16 kDeps229[] = {229};
constexpr u16 kDeps230[] = {230};
constexpr u16 kDeps231[] = {231};
constexpr u16 kDeps232[] = {232};
constexpr u16 kDeps233[] = {233, 114};
constexpr u16 kDeps234[] = {234};
constexpr u16 kDeps235[] = {235, 16};
constexpr u16 kDeps236[] = {236};
constexpr u16 kDeps237[] = {237};
constexpr u16 kDeps238[] = {238};
constexpr u16 kDeps239[] = {239};
constexpr u16 kDeps240[] = {240};
constexpr u16 kDeps241[] = {241};
constexpr u16 kDeps242[] = {242};
constexpr u16 kDeps243[] = {243};
constexpr u16 kDeps244[] = {244};
constexpr u16 kDeps245[] = {245};
constexpr u16 kDeps246[] = {246};
constexpr u16 kDeps247[] = {247};
constexpr u16 kDeps248[] = {248, 117};
constexpr u16 kDeps249[] = {249};
constexpr u16 kDeps250[] = {250};
constexpr u16 kDeps251[] = {251};
constexpr u16 kDeps252[] = {252};
constexpr u16 kDeps253[] = {253};
constexpr u16 kDeps254[] = {254};
constexpr u16 kDeps255[] = {255};
// From this index on, a value no longer fits in eight bits, so the element type of the lists has
// to be wider than a byte.
constexpr u16 kDeps256[] = {256};
constexpr u16 kDeps257[] = {257, 130};
constexpr u16 kDeps258[] = {258};
constexpr u16 kDeps259[] = {259};
constexpr u16 kDeps260[] = {260};
constexpr u16 kDeps261[] = {261, 16};
constexpr u16 kDeps262[] = {262, 16};
// The row itself, list 265 (4), list 266 (4), 255 and list 192 (24): 1 + 4 + 4 + 1 + 24 = 34.
constexpr u16 kDeps263[] = {263, 265, 26, 8, 6, 266, 90, 6, 8, 255, 192, 116, 266, 90, 6, 8, 12, 11, 7, 17, 7, 26, 8, 6, 257, 130, 39, 9, 5, 19, 6, 5, 8, 9};
constexpr u16 kDeps264[] = {264};
constexpr u16 kDeps265[] = {265, 26, 8, 6};
// List 90 plus 8. The row has id 0, yet it is named by 155, 192, 263, 269, 271 and 272.
constexpr u16 kDeps266[] = {266, 90, 6, 8};
// Rows 267 to 273 have flags 0x1000 and share their names with earlier rows: 267 with 265, 268
// with 264, 269 with 192, 270 with 154, 271 with 155, 272 with 263 and 273 with 255. Their lists
// match those of the partners, except that an index with a partner in this group is replaced by
// that partner. Keep the two sets in step, and do not identify these modules by name alone.
constexpr u16 kDeps267[] = {267, 26, 8, 6};
constexpr u16 kDeps268[] = {268};
// Equal to list 192 after the first element, so an edit to either tail belongs in both.
constexpr u16 kDeps269[] = {269, 116, 266, 90, 6, 8, 12, 11, 7, 17, 7, 26, 8, 6, 257, 130, 39, 9, 5, 19, 6, 5, 8, 9};
// List 154 with 271 in place of 155 and 269 in place of 192; 147, 27 and 6 are common to both.
constexpr u16 kDeps270[] = {270, 271, 147, 269, 27, 6};
constexpr u16 kDeps271[] = {271, 266, 90, 6, 8, 273, 269, 116, 266, 90, 6, 8, 12, 11, 7, 17, 7, 26, 8, 6, 257, 130, 39, 9, 5, 19, 6, 5, 8, 9};
// List 263 with three indices exchanged: 267 for 265, 273 for 255 and 269 for 192. The length
// stays 34.
constexpr u16 kDeps272[] = {272, 267, 26, 8, 6, 266, 90, 6, 8, 273, 269, 116, 266, 90, 6, 8, 12, 11, 7, 17, 7, 26, 8, 6, 257, 130, 39, 9, 5, 19, 6, 5, 8, 9};
constexpr u16 kDeps273[] = {273};
constexpr u16 kDeps274[] = {274};
constexpr u16 kDeps275[] = {275};
constexpr u16 kDeps276[] = {276};
constexpr u16 kDeps277[] = {277};
constexpr u16 kDeps278[] = {278};
constexpr u16 kDeps279[] = {279};
constexpr u16 kDeps280[] = {280};
// Row 282 has id 0 and is named only here, apart from its own list.
constexpr u16 kDeps281[] = {281, 282};
constexpr u16 kDeps282[] = {282};
constexpr u16 kDeps283[] = {283};
constexpr u16 kDeps284[] = {284};
constexpr u16 kDeps285[] = {285};
constexpr u16 kDeps286[] = {286};
constexpr u16 kDeps287[] = {287};
constexpr u16 kDeps288[] = {288};
// Named by 297, 298, 299 and 303.
constexpr u16 kDeps289[] = {289};
constexpr u16 kDeps290[] = {290};
// The row itself, then list 41 (39), list 22 (8), list 23 (7), list 40 (13), list 39 (3), list 19
// (2), 5 and 9: 1 + 39 + 8 + 7 + 13 + 3 + 2 + 2 = 75. Only a handful of distinct rows are
// involved; the rest are repeats from the nesting.
constexpr u16 kDeps291[] = {291, 41, 23, 22, 20, 39, 19, 9, 5, 22, 20, 39, 19, 9, 8, 6, 5, 40, 20, 39, 9, 19, 5, 39, 9, 5, 9, 19, 6, 5, 20, 39, 9, 19, 5, 39, 9, 5, 9, 5, 22, 20, 39, 19, 9, 8, 6, 5, 23, 22, 20, 39, 19, 9, 5, 40, 20, 39, 9, 19, 5, 39, 9, 5, 9, 19, 6, 5, 39, 9, 5, 19, 6, 5, 9};
constexpr u16 kDeps292[] = {292};
// The row itself, 195, list 41 (39) and a final 9 make 42.
constexpr u16 kDeps293[] = {293, 195, 41, 23, 22, 20, 39, 19, 9, 5, 22, 20, 39, 19, 9, 8, 6, 5, 40, 20, 39, 9, 19, 5, 39, 9, 5, 9, 19, 6, 5, 20, 39, 9, 19, 5, 39, 9, 5, 9, 5, 9};
constexpr u16 kDeps294[] = {294};
// List 291 with 295 in front, 76 entries. An edit to list 20, for example, reaches this array
// through 40, 41 and 291, so work outwards from the innermost list.
constexpr u16 kDeps295[] = {295, 291, 41, 23, 22, 20, 39, 19, 9, 5, 22, 20, 39, 19, 9, 8, 6, 5, 40, 20, 39, 9, 19, 5, 39, 9, 5, 9, 19, 6, 5, 20, 39, 9, 19, 5, 39, 9, 5, 9, 5, 22, 20, 39, 19, 9, 8, 6, 5, 23, 22, 20, 39, 19, 9, 5, 40, 20, 39, 9, 19, 5, 39, 9, 5, 9, 19, 6, 5, 39, 9, 5, 19, 6, 5, 9};
constexpr u16 kDeps296[] = {296, 130};
constexpr u16 kDeps297[] = {297, 289};
constexpr u16 kDeps298[] = {298, 289};
// 299, 300, 301 and 302 come first, then list 303 (2), list 298 (2) and 289 once more, for 9
// entries with 289 three times.
constexpr u16 kDeps299[] = {299, 300, 301, 302, 303, 289, 298, 289, 289};
// Rows 300, 301 and 302 have id 0 and are named by 299; 303, named there too, has an id of its
// own.
constexpr u16 kDeps300[] = {300};
constexpr u16 kDeps301[] = {301};
constexpr u16 kDeps302[] = {302};
constexpr u16 kDeps303[] = {303, 289};
constexpr u16 kDeps304[] = {304};
constexpr u16 kDeps305[] = {305};
constexpr u16 kDeps306[] = {306};
constexpr u16 kDeps307[] = {307};
constexpr u16 kDeps308[] = {308};
// Last index in use. A new module goes after it and needs an array, a table row with the matching
// count, and a row count constant that covers it.
constexpr u16 kDeps309[] = {309};

} // namespace

// Position is the index, so append rows and never insert or sort them; a shifted row would
// redirect the lists. Ids are not in order (0xa3, 0x106, 0xa4 at rows 97 to 99), so a lookup by id
// has to scan. Keep ids at 32 bits: cut to 16, row 5's 0x8000001c becomes 0x1c, the id of row 55.
// Id 0 is shared by many rows and selects none. Rows 1 to 4, 32 and 33 are named but have a null
// list, so check the count before reading a first element.
const SysModuleRow kSysModuleRows[kSysModuleRowCount] = {
    {0x0, 0x0, "", nullptr, 0}, // 0
    {0x0, 0x1, "libkernel", nullptr, 0}, // 1
    {0x0, 0x1, "libSceLibcInternal", nullptr, 0}, // 2
    {0x0, 0x4, "libSceFios2", nullptr, 0}, // 3
    {0x0, 0x4, "libc", nullptr, 0}, // 4
    {0x8000001c, 0x1, "libSceNet", kDeps5, 1}, // 5
    {0x8000001d, 0x1, "libSceIpmi", kDeps6, 1}, // 6
    {0x8000001e, 0x1, "libSceMbus", kDeps7, 2}, // 7
    {0x8000001f, 0x1, "libSceRegMgr", kDeps8, 1}, // 8
    {0x80000020, 0x1, "libSceRtc", kDeps9, 1}, // 9
    {0x0, 0x0, "", nullptr, 0}, // 10
    {0x80000021, 0x1, "libSceAvSetting", kDeps11, 3}, // 11
    {0x80000022, 0x1, "libSceVideoOut", kDeps12, 3}, // 12
    {0x80000052, 0x401, "libSceGnmDriver", kDeps13, 4}, // 13
    {0x80000001, 0x1, "libSceAudioOut", kDeps14, 4}, // 14
    {0x80000002, 0x1, "libSceAudioIn", kDeps15, 4}, // 15
    {0x80000023, 0x1, "libSceAjm", kDeps16, 1}, // 16
    {0x80000024, 0x1, "libScePad", kDeps17, 2}, // 17
    {0x80000025, 0x9, "libSceDbg", kDeps18, 1}, // 18
    {0x80000009, 0x1, "libSceNetCtl", kDeps19, 2}, // 19
    {0x8000000a, 0x1, "libSceHttp", kDeps20, 5}, // 20
    {0x0, 0x1, "libSceSsl", kDeps21, 3}, // 21
    {0x8000000c, 0x1, "libSceNpCommon", kDeps22, 8}, // 22
    {0x8000000d, 0x1, "libSceNpManager", kDeps23, 7}, // 23
    {0x8000000e, 0x1, "libSceNpWebApi", kDeps24, 7}, // 24
    {0x8000000f, 0x1, "libSceSaveData", kDeps25, 4}, // 25
    {0x80000010, 0x1, "libSceSystemService", kDeps26, 3}, // 26
    {0x80000011, 0x1, "libSceUserService", kDeps27, 2}, // 27
    {0x80000018, 0x1, "libSceCommonDialog", kDeps28, 1}, // 28
    {0x80000026, 0x1, "libSceSysUtil", kDeps29, 2}, // 29
    {0x80000019, 0x9, "libScePerf", kDeps30, 3}, // 30
    {0x8000001a, 0x1, "libSceCamera", kDeps31, 2}, // 31
    {0x0, 0x1, "libSceWebKit2ForVideoService", nullptr, 0}, // 32
    {0x0, 0x1, "libSceOrbisCompatForVideoService", nullptr, 0}, // 33
    {0xd7, 0x1, "libSceDiscMap", kDeps34, 1}, // 34
    {0x8000003d, 0x81, "libSceDbgAssist", kDeps35, 1}, // 35
    {0x80000048, 0x9, "libSceMat", kDeps36, 1}, // 36
    {0x0, 0x1, "libSceRazorCpu", kDeps37, 1}, // 37
    {0x80000075, 0x9, "libSceRazorCpu_debug", kDeps38, 2}, // 38
    {0x8000000b, 0x1, "libSceSsl2", kDeps39, 3}, // 39
    {0x8000008c, 0x1, "libSceHttp2", kDeps40, 13}, // 40
    {0x8000008f, 0x1, "libSceNpWebApi2", kDeps41, 39}, // 41
    {0x8000008d, 0x1, "libSceNpGameIntent", kDeps42, 10}, // 42
    {0x0, 0x0, "", nullptr, 0}, // 43
    {0x0, 0x0, "", nullptr, 0}, // 44
    {0x0, 0x0, "", nullptr, 0}, // 45
    {0x0, 0x0, "", nullptr, 0}, // 46
    {0x0, 0x0, "", nullptr, 0}, // 47
    {0x0, 0x0, "", nullptr, 0}, // 48
    {0x6, 0x1, "libSceFiber", kDeps49, 5}, // 49
    {0x7, 0x1, "libSceUlt", kDeps50, 6}, // 50
    {0xb, 0x1, "libSceNgs2", kDeps51, 2}, // 51
    {0x17, 0x1, "libSceXml", kDeps52, 1}, // 52
    {0x19, 0x1, "libSceNpUtility", kDeps53, 5}, // 53
    {0x1a, 0x1, "libSceVoice", kDeps54, 4}, // 54
    {0x1c, 0x1, "libSceNpMatching2", kDeps55, 7}, // 55
    {0x1e, 0x1, "libSceNpScoreRanking", kDeps56, 3}, // 56
    {0x21, 0x1, "libSceRudp", kDeps57, 1}, // 57
    {0x2c, 0x1, "libSceNpTus", kDeps58, 3}, // 58
    {0x38, 0x4, "libSceFace", kDeps59, 1}, // 59
    {0x39, 0x4, "libSceSmart", kDeps60, 1}, // 60
    {0x80, 0x1, "libSceJson", kDeps61, 1}, // 61
    {0x81, 0x1, "libSceGameLiveStreaming", kDeps62, 2}, // 62
    {0x82, 0x1, "libSceCompanionUtil", kDeps63, 3}, // 63
    {0x83, 0x1, "libScePlayGo", kDeps64, 1}, // 64
    {0x84, 0x1, "libSceFont", kDeps65, 1}, // 65
    {0x85, 0x1, "libSceVideoRecording", kDeps66, 2}, // 66
    {0x88, 0x1, "libSceAudiodec", kDeps67, 2}, // 67
    {0x8a, 0x1, "libSceJpegDec", kDeps68, 1}, // 68
    {0x8b, 0x1, "libSceJpegEnc", kDeps69, 1}, // 69
    {0x8c, 0x1, "libScePngDec", kDeps70, 1}, // 70
    {0x8d, 0x1, "libScePngEnc", kDeps71, 1}, // 71
    {0x8e, 0x801, "libSceVideodec", kDeps72, 3}, // 72
    {0x8f, 0x1, "libSceMove", kDeps73, 1}, // 73
    {0x0, 0x0, "", nullptr, 0}, // 74
    {0x91, 0x1, "libScePadTracker", kDeps75, 2}, // 75
    {0x92, 0x1, "libSceDepth", kDeps76, 2}, // 76
    {0x93, 0x4, "libSceHand", kDeps77, 1}, // 77
    {0x95, 0x1, "libSceIme", kDeps78, 2}, // 78
    {0x96, 0x1, "libSceImeDialog", kDeps79, 2}, // 79
    {0x80000015, 0x1, "libSceVdecCore", kDeps80, 1}, // 80
    {0x97, 0x1, "libSceNpParty", kDeps81, 2}, // 81
    {0x80000003, 0x1, "libSceAvcap", kDeps82, 2}, // 82
    {0x98, 0x1, "libSceFontFt", kDeps83, 1}, // 83
    {0x99, 0x1, "libSceFreeTypeOt", kDeps84, 1}, // 84
    {0x9a, 0x1, "libSceFreeTypeOl", kDeps85, 1}, // 85
    {0x9b, 0x1, "libSceFreeTypeOptOl", kDeps86, 1}, // 86
    {0x9c, 0x1, "libSceScreenShot", kDeps87, 3}, // 87
    {0x9d, 0x1, "libSceNpAuth", kDeps88, 3}, // 88
    {0x1b, 0x1, "libSceVoiceQos", kDeps89, 5}, // 89
    {0x80000004, 0x1, "libSceSysCore", kDeps90, 2}, // 90
    {0xbc, 0x1, "libSceM4aacEnc", kDeps91, 2}, // 91
    {0xbd, 0x1, "libSceAudiodecCpu", kDeps92, 1}, // 92
    {0x80000007, 0x1, "libSceCdlgUtilServer", kDeps93, 2}, // 93
    {0x9f, 0x9, "libSceSulpha", kDeps94, 1}, // 94
    {0xa0, 0x1, "libSceSaveDataDialog", kDeps95, 4}, // 95
    {0xa2, 0x1, "libSceInvitationDialog", kDeps96, 1}, // 96
    {0xa3, 0x809, "libSceKeyboard", kDeps97, 1}, // 97
    {0x106, 0x801, "libSceKeyboard", kDeps98, 1}, // 98
    {0xa4, 0x1, "libSceMsgDialog", kDeps99, 1}, // 99
    {0xa5, 0x1, "libSceAvPlayer", kDeps100, 1}, // 100
    {0xa6, 0x1, "libSceContentExport", kDeps101, 1}, // 101
    {0x80000012, 0x2, "libSceVisionManager", kDeps102, 1}, // 102
    {0x80000013, 0x2, "libSceAc3Enc", kDeps103, 2}, // 103
    {0x80000014, 0x1, "libSceAppInstUtil", kDeps104, 1}, // 104
    {0x80000016, 0x202, "libSceVencCore", kDeps105, 1}, // 105
    {0xa7, 0x1, "libSceAudio3d", kDeps106, 1}, // 106
    {0xa8, 0x1, "libSceNpCommerce", kDeps107, 1}, // 107
    {0x80000017, 0x1, "libSceHidControl", kDeps108, 1}, // 108
    {0xa9, 0x1, "libSceMouse", kDeps109, 1}, // 109
    {0xaa, 0x1, "libSceCompanionHttpd", kDeps110, 1}, // 110
    {0xab, 0x1, "libSceWebBrowserDialog", kDeps111, 1}, // 111
    {0xac, 0x1, "libSceErrorDialog", kDeps112, 1}, // 112
    {0xad, 0x1, "libSceNpTrophy", kDeps113, 1}, // 113
    {0x0, 0x1, "ulobjmgr", kDeps114, 1}, // 114
    {0xae, 0x1, "libSceVideoCoreInterface", kDeps115, 1}, // 115
    {0xaf, 0x1, "libSceVideoCoreServerInterface", kDeps116, 1}, // 116
    {0x8000001b, 0x1, "libSceNpSns", kDeps117, 1}, // 117
    {0xb0, 0x1, "libSceNpSnsFacebookDialog", kDeps118, 2}, // 118
    {0xb1, 0x1, "libSceMoveTracker", kDeps119, 1}, // 119
    {0xb2, 0x1, "libSceNpProfileDialog", kDeps120, 1}, // 120
    {0xb3, 0x1, "libSceNpFriendListDialog", kDeps121, 1}, // 121
    {0xb4, 0x1, "libSceAppContent", kDeps122, 1}, // 122
    {0x80000027, 0x2, "libSceMarlin", kDeps123, 1}, // 123
    {0x80000028, 0x2, "libSceDtsEnc", kDeps124, 2}, // 124
    {0xb5, 0x1, "libSceNpSignaling", kDeps125, 1}, // 125
    {0xb6, 0x1, "libSceRemoteplay", kDeps126, 1}, // 126
    {0xb7, 0x1, "libSceUsbd", kDeps127, 1}, // 127
    {0xb8, 0x1, "libSceGameCustomDataDialog", kDeps128, 1}, // 128
    {0xb9, 0x1, "libSceNpEulaDialog", kDeps129, 1}, // 129
    {0xba, 0x1, "libSceRandom", kDeps130, 1}, // 130
    {0x80000029, 0x2, "libSceDipsw", kDeps131, 1}, // 131
    {0x86, 0x4, "libSceS3DConversion", kDeps132, 1}, // 132
    {0x8000003e, 0x9, "libSceOttvCapture", kDeps133, 1}, // 133
    {0x8000002a, 0x1, "libSceBgft", kDeps134, 1}, // 134
    {0xbe, 0x1, "libSceAudiodecCpuDdp", kDeps135, 1}, // 135
    {0xc0, 0x1, "libSceAudiodecCpuM4aac", kDeps136, 1}, // 136
    {0x8000002b, 0x2, "libSceAudiodecCpuDts", kDeps137, 1}, // 137
    {0xc9, 0x1, "libSceAudiodecCpuDtsHdLbr", kDeps138, 1}, // 138
    {0x8000002d, 0x2, "libSceAudiodecCpuDtsHdMa", kDeps139, 1}, // 139
    {0x8000002e, 0x2, "libSceAudiodecCpuLpcm", kDeps140, 1}, // 140
    {0xc1, 0x1, "libSceBemp2sys", kDeps141, 1}, // 141
    {0xc2, 0x1, "libSceBeisobmf", kDeps142, 1}, // 142
    {0xc3, 0x1, "libScePlayReady", kDeps143, 1}, // 143
    {0xc4, 0x1, "libSceVideoNativeExtEssential", kDeps144, 1}, // 144
    {0xc5, 0x1, "libSceZlib", kDeps145, 1}, // 145
    {0x8000002f, 0x1, "libSceIduUtil", kDeps146, 1}, // 146
    {0x80000030, 0x1, "libScePsm", kDeps147, 1}, // 147
    {0xc6, 0x1, "libSceDtcpIp", kDeps148, 1}, // 148
    {0x80000031, 0x1, "libSceKbEmulate", kDeps149, 1}, // 149
    {0x80000032, 0x2, "libSceAppChecker", kDeps150, 1}, // 150
    {0x80000033, 0x1, "libSceNpGriefReport", kDeps151, 1}, // 151
    {0xc7, 0x1, "libSceContentSearch", kDeps152, 1}, // 152
    {0xc8, 0x1, "libSceShareUtility", kDeps153, 1}, // 153
    {0x80000034, 0x1, "libSceWeb", kDeps154, 6}, // 154
    {0x8000006a, 0x1, "libSceWebKit2", kDeps155, 30}, // 155
    {0xca, 0x9, "libSceDeci4h", kDeps156, 1}, // 156
    {0xcb, 0x4, "libSceHeadTracker", kDeps157, 1}, // 157
    {0xcc, 0x1, "libSceGameUpdate", kDeps158, 2}, // 158
    {0xcd, 0x1, "libSceAutoMounterClient", kDeps159, 2}, // 159
    {0xce, 0x1, "libSceSystemGesture", kDeps160, 1}, // 160
    {0x80000035, 0x1, "libSceVdecSavc", kDeps161, 1}, // 161
    {0x80000036, 0x1, "libSceVdecSavc2", kDeps162, 1}, // 162
    {0xcf, 0x801, "libSceVideodec2", kDeps163, 3}, // 163
    {0xd0, 0x1, "libSceVdecwrap", kDeps164, 2}, // 164
    {0x80000037, 0x1, "libSceVshctl", kDeps165, 1}, // 165
    {0xd1, 0x1, "libSceAt9Enc", kDeps166, 1}, // 166
    {0xd2, 0x1, "libSceConvertKeycode", kDeps167, 1}, // 167
    {0x80000039, 0x1, "libSceGpuException", kDeps168, 1}, // 168
    {0xd3, 0x1, "libSceSharePlay", kDeps169, 1}, // 169
    {0x8000003a, 0x2, "libSceAudiodReport", kDeps170, 1}, // 170
    {0x8000003b, 0x2, "libSceSulphaDrv", kDeps171, 1}, // 171
    {0xd4, 0x1, "libSceHmd", kDeps172, 1}, // 172
    {0xd5, 0x1, "libSceUsbStorage", kDeps173, 2}, // 173
    {0x8000003c, 0x1, "libSceVdecShevc", kDeps174, 1}, // 174
    {0xd6, 0x1, "libSceUsbStorageDialog", kDeps175, 1}, // 175
    {0xd8, 0x4, "libSceFaceTracker", kDeps176, 2}, // 176
    {0xd9, 0x4, "libSceHandTracker", kDeps177, 1}, // 177
    {0xda, 0x1, "libSceNpSnsYouTubeDialog", kDeps178, 2}, // 178
    {0xed, 0x1, "libSceVrTracker", kDeps179, 6}, // 179
    {0xdc, 0x1, "libSceProfileCacheExternal", kDeps180, 2}, // 180
    {0x8000003f, 0x1, "libSceBackupRestoreUtil", kDeps181, 1}, // 181
    {0xdd, 0x1, "libSceMusicPlayerService", kDeps182, 2}, // 182
    {0x0, 0x1, "libSceMusicCoreServerClientJsEx", kDeps183, 1}, // 183
    {0xde, 0x1, "libSceSpSysCallWrapper", kDeps184, 3}, // 184
    {0xdf, 0x1, "libScePs2EmuMenuDialog", kDeps185, 1}, // 185
    {0xe0, 0x1, "libSceNpSnsDailyMotionDialog", kDeps186, 1}, // 186
    {0xe1, 0x1, "libSceAudiodecCpuHevag", kDeps187, 1}, // 187
    {0xe2, 0x1, "libSceLoginDialog", kDeps188, 2}, // 188
    {0xe3, 0x1, "libSceLoginService", kDeps189, 2}, // 189
    {0xe4, 0x1, "libSceSigninDialog", kDeps190, 2}, // 190
    {0xe5, 0x1, "libSceVdecsw", kDeps191, 3}, // 191
    {0x8000006d, 0x1, "libSceOrbisCompat", kDeps192, 24}, // 192
    {0x0, 0x1, "libSceCoreIPC", kDeps193, 1}, // 193
    {0xe6, 0x1, "libSceCustomMusicCore", kDeps194, 12}, // 194
    {0xe7, 0x1, "libSceJson2", kDeps195, 1}, // 195
    {0xe8, 0x4, "libSceAudioLatencyEstimation", kDeps196, 1}, // 196
    {0xe9, 0x1, "libSceWkFontConfig", kDeps197, 1}, // 197
    {0xea, 0x2, "libSceVorbisDec", kDeps198, 3}, // 198
    {0x80000041, 0x1, "libSceTtsCoreEnUs", kDeps199, 1}, // 199
    {0x80000042, 0x1, "libSceTtsCoreJp", kDeps200, 1}, // 200
    {0x80000043, 0x1, "libSceOpusCeltEnc", kDeps201, 2}, // 201
    {0x80000044, 0x1, "libSceOpusCeltDec", kDeps202, 2}, // 202
    {0x80000045, 0x2, "libSceLoginMgrServer", kDeps203, 1}, // 203
    {0xeb, 0x1, "libSceHmdSetupDialog", kDeps204, 1}, // 204
    {0x80000046, 0x1, "libSceVideoOutSecondary", kDeps205, 6}, // 205
    {0xee, 0x1, "libSceContentDelete", kDeps206, 1}, // 206
    {0xef, 0x1, "libSceImeBackend", kDeps207, 1}, // 207
    {0xf0, 0x1, "libSceNetCtlApDialog", kDeps208, 1}, // 208
    {0x80000047, 0x1, "libSceGnmResourceRegistration", kDeps209, 1}, // 209
    {0xf1, 0x1, "libScePlayGoDialog", kDeps210, 1}, // 210
    {0xf2, 0x1, "libSceSocialScreen", kDeps211, 7}, // 211
    {0xf3, 0x1, "libSceEditMp4", kDeps212, 1}, // 212
    {0x0, 0x0, "", nullptr, 0}, // 213
    {0x0, 0x0, "", nullptr, 0}, // 214
    {0x0, 0x0, "", nullptr, 0}, // 215
    {0x0, 0x0, "", nullptr, 0}, // 216
    {0x0, 0x0, "", nullptr, 0}, // 217
    {0x0, 0x0, "", nullptr, 0}, // 218
    {0x0, 0x0, "", nullptr, 0}, // 219
    {0x0, 0x0, "", nullptr, 0}, // 220
    {0xf5, 0x1, "libScePsmKitSystem", kDeps221, 1}, // 221
    {0xf6, 0x1, "libSceTextToSpeech", kDeps222, 1}, // 222
    {0xf7, 0x804, "libSceNpToolkit", kDeps223, 1}, // 223
    {0xf8, 0x1, "libSceCustomMusicService", kDeps224, 2}, // 224
    {0xf9, 0x1, "libSceClSysCallWrapper", kDeps225, 11}, // 225
    {0x80000049, 0x1, "libSceScm", kDeps226, 1}, // 226
    {0xfa, 0x1, "libSceSystemLogger", kDeps227, 2}, // 227
    {0xfb, 0x1, "libSceBluetoothHid", kDeps228, 1}, // 228
    {0x80000050, 0x1, "libSceAvPlayerStreaming", kDeps229, 1}, // 229
    {0x80000051, 0x2, "libSceAudiodecCpuAlac", kDeps230, 1}, // 230
    {0xfc, 0x1, "libSceVideoDecoderArbitration", kDeps231, 1}, // 231
    {0xfd, 0x1, "libSceVrServiceDialog", kDeps232, 1}, // 232
    {0xfe, 0x4, "libSceJobManager", kDeps233, 2}, // 233
    {0x80000053, 0x2, "libSceAudiodecCpuFlac", kDeps234, 1}, // 234
    {0x103, 0x1, "libSceSrcUtl", kDeps235, 2}, // 235
    {0x80000055, 0x2, "libSceS3da", kDeps236, 1}, // 236
    {0x80000056, 0x2, "libSceDseehx", kDeps237, 1}, // 237
    {0xff, 0x1, "libSceShareFactoryUtil", kDeps238, 1}, // 238
    {0x80000057, 0x1, "libSceDataTransfer", kDeps239, 1}, // 239
    {0x100, 0x1, "libSceSocialScreenDialog", kDeps240, 1}, // 240
    {0x80000058, 0x1, "libSceAbstractStorage", kDeps241, 1}, // 241
    {0x80000059, 0x1, "libSceImageUtil", kDeps242, 1}, // 242
    {0x8000005a, 0x1, "libSceMetadataReaderWriter", kDeps243, 1}, // 243
    {0x8000005b, 0x1, "libSceJpegParser", kDeps244, 1}, // 244
    {0x8000005c, 0x1, "libSceGvMp4Parser", kDeps245, 1}, // 245
    {0x8000005d, 0x1, "libScePngParser", kDeps246, 1}, // 246
    {0x8000005e, 0x1, "libSceGifParser", kDeps247, 1}, // 247
    {0x101, 0x1, "libSceNpSnsDialog", kDeps248, 2}, // 248
    {0x8000005f, 0x1, "libSceAbstractLocal", kDeps249, 1}, // 249
    {0x80000060, 0x1, "libSceAbstractFacebook", kDeps250, 1}, // 250
    {0x80000061, 0x1, "libSceAbstractYoutube", kDeps251, 1}, // 251
    {0x80000062, 0x1, "libSceAbstractTwitter", kDeps252, 1}, // 252
    {0x80000063, 0x1, "libSceAbstractDailymotion", kDeps253, 1}, // 253
    {0x102, 0x804, "libSceNpToolkit2", kDeps254, 1}, // 254
    {0x80000064, 0x1, "libScePrecompiledShaders", kDeps255, 1}, // 255
    {0x104, 0x1, "libSceDiscId", kDeps256, 1}, // 256
    {0x80000065, 0x1, "libSceLibreSsl", kDeps257, 2}, // 257
    {0x80000066, 0x2, "libSceFsInternalForVsh", kDeps258, 1}, // 258
    {0x105, 0x1, "libSceNpUniversalDataSystem", kDeps259, 1}, // 259
    {0x80000067, 0x1, "libSceDolbyVision", kDeps260, 1}, // 260
    {0x80000068, 0x1, "libSceOpusSilkEnc", kDeps261, 2}, // 261
    {0x80000069, 0x1, "libSceOpusDec", kDeps262, 2}, // 262
    {0x8000006b, 0x1, "libSceWebKit2Secure", kDeps263, 34}, // 263
    {0x8000006c, 0x1, "libSceJscCompiler", kDeps264, 1}, // 264
    {0x8000006e, 0x1, "libSceJitBridge", kDeps265, 4}, // 265
    {0x0, 0x1, "libScePigletv2VSH", kDeps266, 4}, // 266
    {0x8000006f, 0x1000, "libSceJitBridge", kDeps267, 4}, // 267
    {0x80000070, 0x1000, "libSceJscCompiler", kDeps268, 1}, // 268
    {0x80000071, 0x1000, "libSceOrbisCompat", kDeps269, 24}, // 269
    {0x80000072, 0x1000, "libSceWeb", kDeps270, 6}, // 270
    {0x80000073, 0x1000, "libSceWebKit2", kDeps271, 30}, // 271
    {0x80000074, 0x1000, "libSceWebKit2Secure", kDeps272, 34}, // 272
    {0x0, 0x1000, "libScePrecompiledShaders", kDeps273, 1}, // 273
    {0x107, 0x1, "libSceGic", kDeps274, 1}, // 274
    {0x80000076, 0x1, "libSceRnpsAppMgr", kDeps275, 1}, // 275
    {0x80000077, 0x1, "libSceAsyncStorageInternal", kDeps276, 1}, // 276
    {0x80000078, 0x1, "libSceHttpCache", kDeps277, 1}, // 277
    {0x108, 0x1, "libScePlayReady2", kDeps278, 1}, // 278
    {0x109, 0x9, "libSceHdrScopes", kDeps279, 1}, // 279
    {0x80000079, 0x1, "libSceNKWeb", kDeps280, 1}, // 280
    {0x8000007a, 0x1, "libSceNKWebKit", kDeps281, 2}, // 281
    {0x0, 0x1, "libSceNKWebKitRequirements", kDeps282, 1}, // 282
    {0x8000007c, 0x1, "libSceVnaInternal", kDeps283, 1}, // 283
    {0x8000007d, 0x1, "libSceVnaWebsocket", kDeps284, 1}, // 284
    {0x10c, 0x1, "libSceCesCs", kDeps285, 1}, // 285
    {0x8000008a, 0x2, "libSceComposite", kDeps286, 1}, // 286
    {0x8000008b, 0x1, "libSceCompositeExt", kDeps287, 1}, // 287
    {0x116, 0x1, "libSceHubAppUtil", kDeps288, 1}, // 288
    {0x80000098, 0x1, "libScePosixForWebKit", kDeps289, 1}, // 289
    {0x11a, 0x1, "libSceNpPartner001", kDeps290, 1}, // 290
    {0x112, 0x1, "libSceNpSessionSignaling", kDeps291, 75}, // 291
    {0x10d, 0x1, "libScePlayerInvitationDialog", kDeps292, 1}, // 292
    {0x115, 0x4, "libSceNpCppWebApi", kDeps293, 42}, // 293
    {0x113, 0x1, "libSceNpEntitlementAccess", kDeps294, 1}, // 294
    {0x8000009a, 0x2, "libSceNpRemotePlaySessionSignaling", kDeps295, 76}, // 295
    {0x800000b8, 0x1, "libSceLibreSsl3", kDeps296, 2}, // 296
    {0x800000b1, 0x1, "libcurl", kDeps297, 2}, // 297
    {0x800000aa, 0x1, "libicu", kDeps298, 2}, // 298
    {0x800000ac, 0x1, "libcairo", kDeps299, 9}, // 299
    {0x0, 0x1, "libfontconfig", kDeps300, 1}, // 300
    {0x0, 0x1, "libfreetype", kDeps301, 1}, // 301
    {0x0, 0x1, "libharfbuzz", kDeps302, 1}, // 302
    {0x800000ab, 0x1, "libpng16", kDeps303, 2}, // 303
    {0x12f, 0x1, "libSceFontGs", kDeps304, 1}, // 304
    {0x800000c0, 0x1, "libSceGLSlimClientVSH", kDeps305, 1}, // 305
    {0x800000c1, 0x1, "libSceGLSlimServerVSH", kDeps306, 1}, // 306
    {0x135, 0x4, "libSceFontGsm", kDeps307, 1}, // 307
    {0x138, 0x1, "libSceNpPartnerSubscription", kDeps308, 1}, // 308
    {0x139, 0x1, "libSceNpAuthAuthorizedAppDialog", kDeps309, 1}, // 309
};

} // namespace Libraries::SysModule
