// Windows: CreateProcessW with a command line quoted as the C runtime reads it, in a job
// object so that the command and what it starts end together; the wait is on the
// process handle.
#include "platform/process.h"

#include "platform/wait.h"
#include "platform/win32/error_text.h"

#include <atomic>
#include <chrono>
#include <map>

namespace platform {

namespace {

std::atomic<HANDLE> running_job{nullptr};

// The environment block: ours, less the variables `extra` replaces, then those; names
// compared without case, as Windows does.
std::wstring EnvironmentBlock(const Environment& extra) {
    std::map<std::wstring, std::wstring> replaced;
    for (const auto& [name, value] : extra) {
        std::wstring upper = win32::Wide(name);
        for (wchar_t& c : upper) c = wchar_t(towupper(c));
        replaced[upper] = win32::Wide(name) + L"=" + win32::Wide(value);
    }
    std::wstring block;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
            std::wstring entry = p;
            // Entries such as "=C:=C:\\" name a drive's folder; keep them.
            const size_t eq = entry.find(L'=', 1);
            std::wstring name = entry.substr(0, eq);
            for (wchar_t& c : name) c = wchar_t(towupper(c));
            if (replaced.count(name)) continue;
            block += entry;
            block += L'\0';
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, entry] : replaced) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

} // namespace

void EndRunningProcess() {
    if (HANDLE job = running_job.load()) ::TerminateJobObject(job, 1);
}

ProcessEnd RunProcess(const std::vector<std::string>& argv, const Environment& extra,
                      uint32_t timeout_ms) {
    ProcessEnd end;
    if (argv.empty()) {
        end.error = "no command";
        return end;
    }
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + QuoteWindowsArgument(a);
    std::wstring command = win32::Wide(line);
    std::wstring environment = EnvironmentBlock(extra);
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const auto start = std::chrono::steady_clock::now();
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment.data(),
                          nullptr, &startup, &info)) {
        end.error = argv[0] + ": " + win32::ErrorText(::GetLastError());
        if (job) ::CloseHandle(job);
        return end;
    }
    if (job) ::AssignProcessToJobObject(job, info.hProcess);
    running_job.store(job);
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    const DWORD wait = timeout_ms == kWaitForever ? INFINITE : DWORD(timeout_ms);
    if (::WaitForSingleObject(info.hProcess, wait) == WAIT_TIMEOUT) {
        end.kind = ProcessEnd::Kind::TimedOut;
        // Windows has no polite request for a console program: it is ended at once.
        if (job)
            ::TerminateJobObject(job, 1);
        else
            ::TerminateProcess(info.hProcess, 1);
        ::WaitForSingleObject(info.hProcess, kEndGraceMs);
    } else {
        DWORD code = 0;
        ::GetExitCodeProcess(info.hProcess, &code);
        end.kind = ProcessEnd::Kind::Exited;
        end.code = int(code);
    }
    running_job.store(nullptr);
    end.ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
    ::CloseHandle(info.hProcess);
    if (job) ::CloseHandle(job);
    return end;
}

} // namespace platform
