// Field readers shared by the standard and the special-event decoders; exposed for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logs/engine/event/event.h"

namespace logs::engine::event::internal {

// A number that may be absent: "" and "nil" are absent; "0x..." is unsigned hexadecimal stored bit for
// bit; otherwise a signed decimal integer, else a decimal float truncated toward zero. A float that is
// not finite or lies outside the signed 64-bit range is absent.
OptInt optInt(std::string_view field);
inline int64_t intOf(std::string_view field) { return optInt(field).V; }
// The same reading tuned for fields that are nearly always decimal, or nearly always hexadecimal.
OptInt optIntDecimalFirst(std::string_view field);
OptInt optIntHexFirst(std::string_view field);
// The readings without their fast paths: what every fast path must agree with.
OptInt optIntFull(std::string_view field);
double floatFull(std::string_view field);
// The low 32 bits of the plain number.
inline uint32_t hex32(std::string_view field) { return static_cast<uint32_t>(static_cast<uint64_t>(intOf(field))); }
// A decimal float; 0 for "", "nil", text that is no number, and values that are not finite.
double floatOf(std::string_view field);
// The same reading tuned for fields that nearly always carry two decimals (positions), or four
// (facings).
double floatTwoPlaces(std::string_view field);
double floatFourPlaces(std::string_view field);
// "" is absent; "nil" and exactly "0" are present and false; anything else is present and true.
OptBool boolOf(std::string_view field);
inline bool isNil(std::string_view f) { return f.size() == 3 && f[0] == 'n' && f[1] == 'i' && f[2] == 'l'; }
// "nil" becomes the empty text.
inline std::string_view nilless(std::string_view field) { return isNil(field) ? std::string_view() : field; }

// The spell an environmental type word stands for: ID -1, a capitalised name, a school.
Spell environmentalSpell(std::string_view type, std::string* name_storage);

// Bracketed lists as combatant info writes them.
std::string_view trimGroup(std::string_view text);
// The elements of a group; quoted elements are unquoted into `scratch`, which must outlive `out`.
void splitGroup(std::string_view text, std::string* scratch, std::vector<std::string_view>* out);
// The same, always by the general field splitter: what the plain split of texts without quotes must
// agree with.
void splitGroupFull(std::string_view text, std::string* scratch, std::vector<std::string_view>* out);
std::vector<int64_t> nestedIntList(std::string_view text, int depth);
// The same, every level split by the general field splitter: what the plain split must agree with.
std::vector<int64_t> nestedIntListFull(std::string_view text, int depth);
inline std::vector<int64_t> intList(std::string_view text) { return nestedIntList(text, 0); }
std::vector<Item> gearList(std::string_view text);
std::vector<Aura> auraList(std::string_view text);
// Mean item level of the items with an ID and a positive level, truncated; 0 when none.
int64_t meanItemLevel(const std::vector<Item>& gear);

}  // namespace logs::engine::event::internal
