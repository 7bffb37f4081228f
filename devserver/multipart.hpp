#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvane::devserver {

// One field of a multipart/form-data body: the file name its part gave (empty when none) and
// its content, which points into the body.
struct FormField {
  std::string fileName;
  std::string_view content;
};

// The boundary of a "multipart/form-data; boundary=..." content type (type and parameter names
// in any case, the value quoted or not), or nullopt for another type or one without a usable
// boundary.
std::optional<std::string> formBoundary(std::string_view contentType);

// The fields of a whole multipart/form-data body by name (the first part of a repeated name
// wins). Fails with a short reason when the body is not a complete, well-formed form.
support::Result<std::map<std::string, FormField, std::less<>>> parseForm(std::string_view body,
                                                                         std::string_view boundary);

}  // namespace quorvane::devserver
