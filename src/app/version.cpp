// Anchors the application library so it links before other folders fill it.
namespace mirvel {
const char* product_version_text() { return "1.0.2"; }
} // namespace mirvel
