#include "document_opener.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

namespace nuv::native {
namespace {

// The error code for what ShellExecuteEx left in hInstApp (a value of 32 or
// less, as the older ShellExecute returned), for a failure that set no last
// error of its own.
unsigned long errorOfResult(INT_PTR result)
{
    switch (result) {
    case SE_ERR_FNF:
        return ERROR_FILE_NOT_FOUND;
    case SE_ERR_PNF:
        return ERROR_PATH_NOT_FOUND;
    case SE_ERR_ACCESSDENIED:
        return ERROR_ACCESS_DENIED;
    case SE_ERR_OOM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SE_ERR_SHARE:
        return ERROR_SHARING_VIOLATION;
    case SE_ERR_DLLNOTFOUND:
        return ERROR_DLL_NOT_FOUND;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
        return ERROR_DDE_FAIL;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
    default:
        return ERROR_NO_ASSOCIATION;
    }
}

} // namespace

unsigned long openWithAssociatedProgram(const std::wstring &path)
{
    // Shell extensions that a verb may reach expect COM on the calling
    // thread; a thread that has it in another mode keeps it.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // No dialog of the shell's (the caller tells the operator), and the
    // outcome known before the call returns.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpFile = path.c_str();
    info.nShow = SW_SHOWNORMAL;
    unsigned long error = 0;
    if (!ShellExecuteExW(&info)) {
        error = GetLastError();
        if (error == 0)
            error = errorOfResult(reinterpret_cast<INT_PTR>(info.hInstApp));
    }
    if (SUCCEEDED(com))
        CoUninitialize();
    return error;
}

std::wstring systemErrorText(unsigned long code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text(buffer != nullptr ? buffer : L"", length);
    if (buffer != nullptr)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return text;
}

} // namespace nuv::native
