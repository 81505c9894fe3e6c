#pragma once
// The kind of a captured selection, as the overlay shows it and as quick
// actions are chosen by it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel {

// Index order is part of the contract (the payload may carry either form).
enum class ContentType : std::uint8_t { Text, Code, Image, Chart, Table, Ui, Url, Mixed, Unknown };

// "text", "code", "image", "chart", "table", "ui", "url", "mixed", "unknown".
std::string_view content_type_name(ContentType type);
std::optional<ContentType> content_type_from_name(std::string_view name);

// Only ever gives Text, Code, Table, Url or Unknown (blank text).
ContentType classify_content(std::string_view text);

}  // namespace nimbrel
