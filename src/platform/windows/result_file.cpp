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

void remove_file(const std::string& name) { DeleteFileW(file_name(name).c_str()); }

std::FILE* create_new_file(const std::string& name, bool& clash) {
  // Shared for deletion, so that a console event can remove it while it is open.
  const HANDLE handle = CreateFileW(file_name(name).c_str(), GENERIC_READ | GENERIC_WRITE,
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

namespace {

// Whether a name of `length` UTF-16 characters (the result's, which has no
// directory) fits the volume of the current directory: not longer than its
// longest name (255 on NTFS, and for FAT's long names). Where that is not
// known, the save finds out.
bool name_fits_volume(std::size_t length) {
  DWORD longest = 0;
  if (GetVolumeInformationW(nullptr, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0) == 0 || longest == 0) {
    return true;
  }
  return length <= longest;
}

// Whether the earlier file could be replaced: a rename over it needs it
// opened for deletion, which fails while another program holds it without
// sharing deletion (an image viewer showing it, say) or where this user may
// not delete it. Opened so, then closed at once.
bool may_be_replaced(const std::wstring& wide) {
  const HANDLE probe = CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION && error != ERROR_ACCESS_DENIED;
  }
  CloseHandle(probe);
  return true;
}

}  // namespace

result_file_ptr open_result_file(const std::string& name) {
  result_file_ptr opened(new (std::nothrow) result_file);
  if (opened == nullptr) {
    return nullptr;
  }
  result_file& file = *opened;
  file.names.name = name;
  const std::wstring wide = file_name(name);
  if (wide.empty()) return nullptr;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return nullptr;  // a name too long, a missing directory
    if (!name_fits_volume(wide_name(name).size())) return nullptr;  // not found, for it cannot be
  } else if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) != 0) {
    return nullptr;  // a directory or device is nobody's earlier result; a read-only one stays
  } else if (!may_be_replaced(wide)) {
    return nullptr;  // held open by another program, or another user's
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
      saved = MoveFileExW(file_name(file.names.temporary).c_str(), file_name(file.names.name).c_str(),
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
