#pragma once
// The running program's own file, as the self-update facility replaces it: a new package is
// staged in a file beside it that only this user can read, renamed over it in one step, and the
// program is started again from it in the same process. An interface, so the update logic is
// tested against a folder of its own and without starting anything.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace morvik::platform {

// A new file in the program's folder that receives a package. Dropping it removes the file unless
// it was installed.
class StagedFile {
 public:
  virtual ~StagedFile() = default;
  // Appends bytes.
  virtual std::expected<void, std::string> write(std::span<const uint8_t> bytes) = 0;
  // Flushes the file to disk and reads all of it back.
  virtual std::expected<std::vector<uint8_t>, std::string> read_back() = 0;
  // Gives the file the program file's permission bits and renames it over the program file.
  virtual std::expected<void, std::string> install() = 0;
};

class ProgramFile {
 public:
  virtual ~ProgramFile() = default;
  virtual const std::filesystem::path& path() const = 0;
  // A new staged file, created readable and writable by this user only.
  virtual std::expected<std::unique_ptr<StagedFile>, std::string> stage() = 0;
  // Replaces this process with the program file started with `args` (argv[1] on). Every open
  // descriptor is closed on the way (none is inherited). Returns only when that fails, with the
  // reason.
  virtual std::string restart(const std::vector<std::string>& args) = 0;
};

// The program file at `path`.
std::shared_ptr<ProgramFile> make_program_file(std::filesystem::path path);

// The file of the running program (absolute).
std::expected<std::filesystem::path, std::string> running_program_path();

}  // namespace morvik::platform
