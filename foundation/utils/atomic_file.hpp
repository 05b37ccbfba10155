// CreateAtomic: write a whole file so that readers never see it half done.
//
// The content goes into a temporary file (foundation/utils/renameio) that
// then replaces the destination by one rename; on any failure the
// destination stays as it was and the temporary file is removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::utils {

struct AtomicFileOptions {
  // Permission bits for the file; 0 keeps the temporary file's 0600.
  mode_t Mode = 0;
  // Directory for the temporary file; empty lets renameio choose.
  std::string TempDir;
};

// A source of bytes: fills up to buf.size() bytes and returns the count;
// 0 means the end.
using ReadFunc = std::function<Result<size_t>(std::span<uint8_t> buf)>;

// CreateAtomic writes everything read from r to dest. Errors:
// "failed to create temp file: %w", "failed to update mode bits of temp
// file: %w", "failed to copy source file: %w", "failed to rename temp file
// to %q" (the cause is kept as the error's cause, not in its text), and,
// when only flushing the directory after the rename failed (the new file
// is in place), "failed to sync directory after renaming temp file to %q: %w".
Error CreateAtomic(std::string_view dest, const ReadFunc& r, const AtomicFileOptions& opts = {});
// CreateAtomic with the content at hand.
Error CreateAtomic(std::string_view dest, std::span<const uint8_t> data,
                   const AtomicFileOptions& opts = {});

}  // namespace foundation::utils
