#include "platform/interruptions.h"
#include "platform/result_file.h"
#include "platform/windows/wide_names.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

unsigned long process_id() { return GetCurrentProcessId(); }

void remove_file(const std::string& name) { DeleteFileW(wide_name(name).c_str()); }

std::FILE* create_new_file(const std::string& name, bool& clash) {
  // Shared for deletion, so that a console event can remove it while it is open.
  const HANDLE handle = CreateFileW(wide_name(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
  clash = handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS;
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (descriptor < 0) CloseHandle(handle);
  std::FILE* stream = descriptor >= 0 ? _fdopen(descriptor, "w+b") : nullptr;
  if (stream == nullptr && descriptor >= 0) {
    _close(descriptor);
    remove_file(name);  // made, but no stream on it
  }
  return stream;
}

bool open_result_file(const std::string& name, result_file& file) {
  file = result_file{};
  file.name = name;
  const std::wstring wide = wide_name(name);
  if (wide.empty()) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return false;  // a name too long, a missing directory
  } else if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) != 0) {
    return false;  // a directory or device is nobody's earlier result; a read-only one stays
  } else {
    file.replaces = true;
  }
  file.stream = create_named_temporary(file.temporary);
  return file.stream != nullptr;
}

bool publish_result_file(result_file& file) {
  if (file.stream == nullptr) {
    return false;
  }
  bool saved = std::fflush(file.stream) == 0 && std::ferror(file.stream) == 0;
  saved = saved && _commit(_fileno(file.stream)) == 0;  // FlushFileBuffers
  saved = std::fclose(file.stream) == 0 && saved;
  file.stream = nullptr;
  // The complete file replaces an earlier one in one step, and the move
  // itself reaches the disk before the call returns. A console event waits
  // meanwhile, then finds either the temporary or the named result.
  with_interruptions_held([&] {
    if (saved) {
      saved = MoveFileExW(wide_name(file.temporary).c_str(), wide_name(file.name).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!saved) remove_file(file.temporary);
    registered_state = saved ? result_published : no_named_file;
  });
  file.temporary.clear();
  return saved;
}

void start_writing_to_disk(std::FILE*) {}
