// Forge records read straight from an answer's text.
//
// read_record/read_list give exactly what parsing the text with nlohmann::json and
// calling decode_record/decode_list on the result gives (same records, same member
// kinds, same errors), in one pass over the bytes without the intermediate document.
// Text that is not JSON, or nests deeper than kMaxDepth, is ErrorKind::BadStructure
// (status 0: the caller fills in the answer's status).
#pragma once

#include <cstddef>
#include <string_view>

#include "rivozud-api/client.hpp"

namespace rivozud {

// Deepest nesting of arrays and objects accepted in a forge answer. Deeper values
// would overflow the stack of the recursive copy and write of JSON values.
inline constexpr std::size_t kMaxDepth = 512;

Result<Json> read_record(std::string_view definition, std::string_view body);
Result<Json> read_list(std::string_view definition, std::string_view body);

}  // namespace rivozud
