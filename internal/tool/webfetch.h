// The webfetch tool: one GET of a URL (https:// put in front when the URL
// names no http or https scheme), an HTML page turned into Markdown-like text
// by a fixed chain of replacements, and the content returned under a short
// header. At most 5 MiB of the body are read and at most 100 KiB of content
// returned; the whole exchange has 30 seconds. Redirects are followed on
// http and https only, so a page cannot send the fetch to another scheme.
#pragma once

#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef WebFetchTool();

// The HTML-to-text chain: scripts and styles dropped, headings as "#" lines,
// paragraphs and breaks as line breaks, list items as "- ", links as
// "text (target)", bold, italic, code and preformatted text marked up, other
// tags dropped, six entities decoded, blank-line runs collapsed, trimmed.
std::string htmlToText(std::string_view html);

}  // namespace nimbo::tool
