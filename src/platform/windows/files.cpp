#include "platform/files.h"
#include "platform/windows/wide_names.h"

#include <algorithm>
#include <io.h>
#include <new>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

// The stream, and a second handle on its file for reads at an offset:
// through the stream's own handle a ReadFile would move the file pointer
// from which the stream reckons its position. Overlapped, so that it has
// no pointer of its own; closed with the record.
// What tells whether the file was written while it was read: its volume
// and number, its size, its last write and change times.
struct file_state {
  BY_HANDLE_FILE_INFORMATION identity;
  LARGE_INTEGER changed;
};

struct source_file {
  std::FILE* stream;
  HANDLE positioned;
  bool state_known;
  file_state opened;
};

namespace {

bool read_state(HANDLE handle, file_state& state) {
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandle(handle, &state.identity) == 0 ||
      GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
    return false;
  }
  state.changed = basic.ChangeTime;
  return true;
}

bool same_state(const file_state& a, const file_state& b) {
  const BY_HANDLE_FILE_INFORMATION& x = a.identity;
  const BY_HANDLE_FILE_INFORMATION& y = b.identity;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow && x.nFileSizeHigh == y.nFileSizeHigh &&
         x.nFileSizeLow == y.nFileSizeLow && x.ftLastWriteTime.dwHighDateTime == y.ftLastWriteTime.dwHighDateTime &&
         x.ftLastWriteTime.dwLowDateTime == y.ftLastWriteTime.dwLowDateTime &&
         a.changed.QuadPart == b.changed.QuadPart;
}

}  // namespace

void source_file_closer::operator()(source_file* file) const {
  if (file->positioned != INVALID_HANDLE_VALUE) CloseHandle(file->positioned);
  std::fclose(file->stream);
  delete file;
}

std::wstring wide_name(const std::string& name) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, &wide[0], length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

std::wstring file_name(const std::string& name) {
  const std::wstring wide = wide_name(name);
  if (wide.empty() || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
  if (got == 0 || got >= needed) return wide;
  full.resize(got);
  if (full.size() < MAX_PATH) return wide;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string utf8_from_wide(const wchar_t* wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], length, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(length - 1));
  return utf8;
}

std::size_t drive_prefix_length(std::string_view path) { return path.size() >= 2 && path[1] == ':' ? 2 : 0; }

source_file_ptr open_source_file(const char* path) {
  // (By its attributes: the C runtime's stat takes no extended-length name.)
  const std::wstring wide = file_name(path);
  const DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return nullptr;
  }
  std::FILE* stream = ::_wfopen(wide.c_str(), L"rb");
  if (stream == nullptr) {
    return nullptr;
  }
  const HANDLE base = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (GetFileType(base) != FILE_TYPE_DISK) {  // a device or a pipe by a file's name
    std::fclose(stream);
    return nullptr;
  }
  const HANDLE positioned = ReOpenFile(base, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       FILE_FLAG_OVERLAPPED);
  file_state opened{};
  const bool state_known = read_state(base, opened);
  source_file_ptr file(new (std::nothrow) source_file{stream, positioned, state_known, opened});
  if (file == nullptr) {
    if (positioned != INVALID_HANDLE_VALUE) CloseHandle(positioned);
    std::fclose(stream);
  }
  return file;
}

bool file_unchanged_since_open(const source_file* file) {
  if (!file->state_known) {
    return true;  // nothing to compare with
  }
  file_state now{};
  return read_state(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file->stream))), now) &&
         same_state(file->opened, now);
}

std::FILE* stream_of(const source_file* file) { return file->stream; }

bool seek_file(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return false;
  }
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::size_t read_file_at(const source_file* file, std::uint64_t offset, void* buffer, std::size_t size) {
  // ReadFile at an offset, through the file's second, overlapped handle:
  // the offset travels with each call, so threads share no position, and
  // the stream's own handle and position stay untouched.
  if (file->positioned == INVALID_HANDLE_VALUE) return 0;
  thread_local const HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::size_t done = 0;
  while (done < size && finished != nullptr) {
    const std::uint64_t at_byte = offset + done;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(at_byte & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(at_byte >> 32);
    at.hEvent = finished;
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    if (ReadFile(file->positioned, static_cast<char*>(buffer) + done, wanted, nullptr, &at) == 0 &&
        GetLastError() != ERROR_IO_PENDING) {
      break;  // the end of the file, or a failed read
    }
    if (GetOverlappedResult(file->positioned, &at, &got, TRUE) == 0 || got == 0) break;
    done += got;
  }
  return done;
}

std::uint64_t file_position(std::FILE* stream) {
  const __int64 at = _ftelli64(stream);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

std::uint64_t file_size(std::FILE* stream) {
  const __int64 size = _filelengthi64(_fileno(stream));
  return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}
