#include "platform/interruptions.h"
#include "platform/temporaries.h"

#include <new>
#include <utility>
#include "platform/windows/wide_names.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

struct result_file {
  result_names names;
  bool replaces = false;  // an earlier file of that name is replaced
};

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

result_file_ptr open_result_file(const std::string& name) {
  result_file_ptr opened(new (std::nothrow) result_file);
  if (opened == nullptr) {
    return nullptr;
  }
  result_file& file = *opened;
  file.names.name = name;
  const std::wstring wide = wide_name(name);
  if (wide.empty()) return nullptr;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return nullptr;  // a name too long, a missing directory
  } else if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) != 0) {
    return nullptr;  // a directory or device is nobody's earlier result; a read-only one stays
  } else {
    file.replaces = true;
  }
  file.names.stream = create_named_temporary(file.names.temporary);
  return file.names.stream != nullptr ? std::move(opened) : nullptr;
}

bool publish_result_file(result_file_ptr owned) {
  result_file& file = *owned;
  if (file.names.stream == nullptr) {
    return false;
  }
  bool saved = std::fflush(file.names.stream) == 0 && std::ferror(file.names.stream) == 0;
  saved = saved && _commit(_fileno(file.names.stream)) == 0;  // FlushFileBuffers
  saved = std::fclose(file.names.stream) == 0 && saved;
  file.names.stream = nullptr;
  // The complete file replaces an earlier one in one step, and the move
  // itself reaches the disk before the call returns. A console event waits
  // meanwhile, then finds either the temporary or the named result.
  with_interruptions_held([&] {
    if (saved) {
      saved = MoveFileExW(wide_name(file.names.temporary).c_str(), wide_name(file.names.name).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!saved) remove_file(file.names.temporary);
    registered_state = saved ? result_published : no_named_file;
  });
  file.names.temporary.clear();
  return saved;
}

void start_writing_to_disk(std::FILE*) {}

void result_file_discarder::operator()(result_file* file) const {
  discard_names(file->names);
  delete file;
}

std::FILE* result_stream(result_file* file) { return file->names.stream; }
