// fmt's compiled part, built here once.
//
// Debian ships fmt as headers and a shared library only. Used as headers
// alone (FMT_HEADER_ONLY), every file that includes <fmt/core.h> also
// compiles the whole formatter; linked against the shared library, every
// start of the executable pays for loading and relocating one more
// library. So the tree includes fmt without FMT_HEADER_ONLY, and this file
// supplies what the library would: the functions fmt defines out of line
// (format-inl.h) and the instantiations its headers declare but leave to
// the library (as fmt's own format.cc does).
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;

template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
template void buffer<char>::append(const char*, const char*);
template void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                         locale_ref);

}  // namespace detail
FMT_END_NAMESPACE
