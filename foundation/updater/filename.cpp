/*
 * Turns an identifier and a version into the path the version is stored under, reads both back out
 * of such a path, and vets identifiers. Both conversions cut at the last slash and change the file
 * name alone, so dots or version-like text in directories play no part. They swap the first two
 * separators through the same helper, once in each direction. The way back is exact only for
 * versions that the pattern covers in full.
 */
#include "foundation/updater/filename.hpp"

#include <re2/re2.h>

#include "foundation/utils/quote.hpp"

namespace foundation::updater {
namespace {

const RE2& versionPattern() {
  // Compiled once, on first use, and never deleted, so it can still be used while other statics
  // are destroyed at exit.
  static const RE2* re = new RE2(std::string(fileVersionRegex));
  return *re;
}

// Replaces the first two occurrences of from by to.
std::string replaceFirstTwo(std::string_view s, char from, char to) {
  std::string out(s);
  // Two is enough for three numbers: on the way back, the third dash of "1-2-3-beta" belongs to
  // the label and stays, giving "1.2.3-beta".
  int left = 2;
  for (char& c : out) {
    if (left == 0) break;
    if (c == from) {
      c = to;
      --left;
    }
  }
  return out;
}

Error badIdentifier(std::string_view identifier, std::string_view why) {
  return errors::Errorf("invalid resource identifier {}: {}", utils::Quote(identifier), why);
}

}  // namespace

std::string GetVersionedPath(std::string_view identifier, std::string_view version) {
  size_t slash = identifier.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : identifier.substr(0, slash + 1);
  std::string_view file =
      slash == std::string_view::npos ? identifier : identifier.substr(slash + 1);
  size_t dot = file.find('.');
  std::string out(dir);
  out += file.substr(0, dot);
  out += "_v";
  out += replaceFirstTwo(version, '.', '-');
  if (dot != std::string_view::npos) {
    out += '.';
    out += file.substr(dot + 1);
  }
  return out;
}

IdentifierAndVersion GetIdentifierAndVersion(std::string_view versionedPath) {
  size_t slash = versionedPath.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : versionedPath.substr(0, slash + 1);
  std::string_view file =
      slash == std::string_view::npos ? versionedPath : versionedPath.substr(slash + 1);
  re2::StringPiece match;
  if (!versionPattern().Match(re2::StringPiece(file.data(), file.size()), 0, file.size(),
                              RE2::UNANCHORED, &match, 1)) {
    return {};
  }
  // match points into file, so the pointer difference is an offset: in "assets_v0-2-4.zip" it is
  // 6, the match is 7 long, and "assets" plus ".zip" are left.
  size_t at = static_cast<size_t>(match.data() - file.data());
  // The match begins with "_v".
  std::string_view raw(match.data() + 2, match.size() - 2);
  IdentifierAndVersion r;
  r.Version = replaceFirstTwo(raw, '-', '.');
  r.Identifier = std::string(dir);
  r.Identifier += file.substr(0, at);
  r.Identifier += file.substr(at + match.size());
  r.Found = true;
  return r;
}

Error CheckIdentifier(std::string_view identifier) {
  if (identifier.empty()) return badIdentifier(identifier, "empty");
  if (identifier.front() == '/') return badIdentifier(identifier, "absolute path");
  if (identifier.find('\\') != std::string_view::npos)
    return badIdentifier(identifier, "backslash");
  if (identifier.find('\0') != std::string_view::npos) return badIdentifier(identifier, "NUL byte");
  size_t i = 0;
  while (true) {
    size_t j = identifier.find('/', i);
    std::string_view elem = identifier.substr(i, j == std::string_view::npos ? j : j - i);
    // A trailing slash ends here too: for "a/" the second round starts at 2, the end of the text,
    // and gets an empty element.
    if (elem.empty()) return badIdentifier(identifier, "empty path element");
    if (elem == "." || elem == "..") return badIdentifier(identifier, "relative path element");
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return Error();
}

}  // namespace foundation::updater
