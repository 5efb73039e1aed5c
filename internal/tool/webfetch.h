// The webfetch tool: one GET of a URL (https:// put in front when the URL
// names no http or https scheme), an HTML page turned into Markdown-like text
// by a fixed chain of replacements, and the content returned under a short
// header. At most 5 MiB of the body are read and at most 100 KiB of content
// returned; the whole exchange has 30 seconds. Redirects are followed on
// http and https only, so a page cannot send the fetch to another scheme.
// Link-local addresses and the cloud metadata services are refused, after
// resolution and on every redirect (checkFetchHost); loopback and private
// addresses stay allowed, for the developer's own servers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef WebFetchTool();

// The HTML-to-text chain: scripts and styles dropped, headings as "#" lines,
// paragraphs and breaks as line breaks, list items as "- ", links as
// "text (target)", bold, italic, code and preformatted text marked up, other
// tags dropped, six entities decoded, blank-line runs collapsed, trimmed.
std::string htmlToText(std::string_view html);

// Whether the fetch may go to `host` at `addresses` (numeric, as resolved):
// refused are the metadata services' names (metadata.google.internal,
// metadata.goog, metadata, instance-data, instance-data.ec2.internal, in
// any case, a final dot ignored) and every link-local address (169.254/16,
// fe80::/10, those same ones mapped into IPv6 or behind the NAT64 prefix)
// and the metadata addresses outside them (fd00:ec2::254,
// 100.100.100.200). Cloud services hand out credentials there to whoever
// asks from the machine.
Status checkFetchHost(std::string_view host, const std::vector<std::string>& addresses);

}  // namespace nimbo::tool
