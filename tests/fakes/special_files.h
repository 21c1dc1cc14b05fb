#pragma once
// Things that can stand where a test expects a file: a FIFO, a socket, a
// folder, and a link to any of them.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaroune::testing {

enum class SpecialFile { Fifo, Socket, Folder };

inline std::string name_of(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::Fifo: return "FIFO";
    case SpecialFile::Socket: return "socket";
    case SpecialFile::Folder: return "folder";
  }
  return "?";
}

inline const std::vector<SpecialFile>& all_special_files() {
  static const std::vector<SpecialFile> all{SpecialFile::Fifo, SpecialFile::Socket, SpecialFile::Folder};
  return all;
}

// Makes `kind` at `path` (its folder must exist). The socket's name stays
// after its descriptor is closed; nobody listens on it.
inline void make_special_file(SpecialFile kind, const std::filesystem::path& path) {
  switch (kind) {
    case SpecialFile::Fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
      return;
    case SpecialFile::Socket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
      std::memcpy(addr.sun_path, path.c_str(), path.native().size());
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) throw std::runtime_error("socket failed");
      int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      ::close(fd);
      if (rc != 0) throw std::runtime_error("bind failed: " + path.string());
      return;
    }
    case SpecialFile::Folder:
      std::filesystem::create_directory(path);
      return;
  }
}

// The file type bits of what `path` itself is (a link is not followed).
inline mode_t type_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

inline mode_t type_of(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::Fifo: return S_IFIFO;
    case SpecialFile::Socket: return S_IFSOCK;
    case SpecialFile::Folder: return S_IFDIR;
  }
  return 0;
}

}  // namespace tessaroune::testing
