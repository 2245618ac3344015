// A host built against the installed package only, which references every
// function its public headers declare, so that linking it fails for any
// declaration the library does not export. The package test compares the
// symbols this program takes from the library with the library's exports.
// Run with an argument it also calls the plain functions once.
#include <kiv/ConfigData.h>
#include <kiv/Job.h>
#include <kiv/JobData.h>
#include <kiv/JobList.h>
#include <kiv/JobRunner.h>
#include <kiv/KivErrors.h>
#include <kiv/KivFrameTrace.h>
#include <kiv/KivManager.h>
#include <kiv/KivMessageSink.h>
#include <kiv/KivPlatform.h>
#include <kiv/kiv_c.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Collects addresses so that the compiler keeps every reference.
std::vector<const void*> g_references;

// Stores the first pointer-sized part of a function pointer or pointer to member. T is deduced
// from the argument, so each name passed must have a single overload; a second one declared in a
// header makes the deduction fail until the call picks one with a cast.
template <typename T>
void Reference(T pointer) {
  // Pointers to member functions are usually wider than a data pointer, typically 16 bytes against
  // 8 on 64-bit Linux. The assertion keeps the copy below from reading past the end of a narrower
  // argument.
  static_assert(sizeof(T) >= sizeof(void*), "a pointer or member pointer");
  const void* address = nullptr;
  // C++ has no standard cast from a pointer to member to void*, so the bytes are copied. What lies
  // beyond the first sizeof address bytes is dropped; the result is not meant for a call, it only
  // has to depend on the symbol.
  __builtin_memcpy(&address, &pointer, sizeof address);
  // Storing into a vector at namespace scope gives the address a use that outlasts this call.
  // Nothing reads the entries back; main takes only their number.
  g_references.push_back(address);
}

// Gives Lifetimes a concrete class to create, through which the constructor and destructor of
// CKivMessageSink run. The override also stops the build if HandleMessage changes its signature in
// the header.
class Sink : public CKivMessageSink {
 public:
  void HandleMessage(const KivHostMessage&) override {}
};

// Takes addresses and calls none of the listed functions, so it needs no device or configuration.
// A name that disappears from the headers stops the compilation here. A new declaration is covered
// only once it has its own line; the order of the lines has no effect.
void References() {
  // The C interface.
  Reference(&kiv_version);
  Reference(&kiv_result_text);
  Reference(&kiv_error_text);
  Reference(&kiv_error_name);
  Reference(&kiv_system_error_text);
  Reference(&kiv_free);
  Reference(&kiv_map_com_port);
  Reference(&kiv_abandon_dial);
  Reference(&kiv_set_frame_trace);
  Reference(&kiv_set_notice_handler);
  Reference(&kiv_default_config);
  Reference(&kiv_create);
  Reference(&kiv_create_ex);
  Reference(&kiv_destroy);
  Reference(&kiv_open);
  Reference(&kiv_close);
  Reference(&kiv_set_com_config);
  Reference(&kiv_set_line);
  Reference(&kiv_get_config);
  Reference(&kiv_set_config);
  Reference(&kiv_set_timing);
  Reference(&kiv_set_timeout);
  Reference(&kiv_set_download_type);
  Reference(&kiv_last_error);
  Reference(&kiv_open_error);
  Reference(&kiv_station_error);
  Reference(&kiv_file_progress);
  Reference(&kiv_terminate);
  Reference(&kiv_set_callback);
  Reference(&kiv_set_message_handler);
  Reference(&kiv_read_vars);
  Reference(&kiv_write_vars);
  Reference(&kiv_upload);
  Reference(&kiv_download_target);
  Reference(&kiv_download_master);
  Reference(&kiv_file_upload);
  Reference(&kiv_file_download_target);
  Reference(&kiv_file_download_master);
  Reference(&kiv_start);
  Reference(&kiv_stop);
  Reference(&kiv_universal);
  Reference(&kiv_de2);
  Reference(&kiv_associate);
  Reference(&kiv_fdl_status);
  Reference(&kiv_hmi_buffer_upload);
  Reference(&kiv_hmi_buffer_download);
  Reference(&kiv_hmi_file_upload);
  Reference(&kiv_hmi_file_download);
  Reference(&kiv_hmi_ping);
  // The manager's public operations.
  Reference(&KivAbandonModemDial);
  // A pointer to a member function needs the full &Class::Name form and access to the member, so
  // these lines also fail to compile if an operation stops being public.
  Reference(&CKivManager::EstablishConnection);
  Reference(&CKivManager::EndConnection);
  Reference(&CKivManager::SetComConfig);
  Reference(&CKivManager::SetConfigData);
  Reference(&CKivManager::GetConfigData);
  Reference(&CKivManager::GetPointerToConfigData);
  Reference(&CKivManager::SetTimeout);
  Reference(&CKivManager::SetDownloadType);
  Reference(&CKivManager::GetLastKivError);
  Reference(&CKivManager::GetOpenError);
  Reference(&CKivManager::GetFileProgress);
  Reference(&CKivManager::TerminateJob);
  Reference(&CKivManager::SetIndependent);
  Reference(&CKivManager::IsIndependent);
  Reference(&CKivManager::SetMessageSink);
  Reference(&CKivManager::Upload);
  Reference(&CKivManager::MM_Download);
  Reference(&CKivManager::MS_Download);
  Reference(&CKivManager::ReadVar);
  Reference(&CKivManager::WriteVar);
  Reference(&CKivManager::PiStart);
  Reference(&CKivManager::PiStop);
  Reference(&CKivManager::DE2Function);
  Reference(&CKivManager::EstablishAssociation);
  Reference(&CKivManager::UniversalService);
  Reference(&CKivManager::FdlStatus);
  Reference(&CKivManager::File_Upload);
  Reference(&CKivManager::File_MM_Download);
  Reference(&CKivManager::File_MS_Download);
  Reference(&CKivManager::HMI_Buffer_Upload);
  Reference(&CKivManager::HMI_Buffer_Download);
  Reference(&CKivManager::HMI_File_Upload);
  Reference(&CKivManager::HMI_File_Download);
  Reference(&CKivManager::HMI_Ping);

  // Records: constructors, destructors and assignments.
  Reference(&TimingData::operator=);
  Reference(&ModemConfigData::operator=);
  Reference(&kiv::CopyModemText);
  Reference(&ComConfigData::operator=);
  Reference(&JobListConfigData::operator=);
  Reference(&ConfigData::operator=);
  Reference(&JobData::operator=);
  Reference(&KivVarAdrBlock::operator=);
  Reference(&KivVarValueBlock::operator=);
  Reference(&GetFirstByte);
  Reference(&GetSecondByte);
  Reference(&SetFirstByte);
  Reference(&SetSecondByte);
  Reference(&KivFreeBuffer);
  Reference(&kiv::KivErrorName);
  Reference(&kiv::KivErrorText);
  Reference(&kiv::KivCompletionForResult);

  // Platform and trace.
  Reference(&KivMapComPort);
  Reference(&KivSetNoticeHandler);
  Reference(&kiv::platform::SystemErrorText);
  Reference(&KivSetFrameTrace);

  // The job classes.
  Reference(&CJob::SetJobTask);
  Reference(&CJob::GetJobTask);
  Reference(&CJob::SetJobStatus);
  Reference(&CJob::GetJobStatus);
  Reference(&CJob::SetJobPriority);
  Reference(&CJob::GetJobPriority);
  Reference(&CJob::SetJobID);
  Reference(&CJob::GetJobID);
  Reference(&CJob::SetThreadID);
  Reference(&CJob::GetThreadID);
  Reference(&CJobList::SetMutex);
  Reference(&CJobList::SetConfigData);
  Reference(&CJobList::SetConfig);
  Reference(&CJobList::SetTimeout);
  Reference(&CJobList::GetLastKivError);
  Reference(&CJobList::CountJobs);
  Reference(&CJobList::IsEmpty);
  Reference(&CJobList::CreateJob);
  Reference(&CJobList::InsertJob);
  Reference(&CJobList::AppendJob);
  Reference(&CJobList::FindJob);
  Reference(&CJobList::JobExists);
  Reference(&CJobList::KillJob);
  Reference(&CJobList::KillAllJobs);
  Reference(&CJobList::ReleaseJob);
  Reference(&CJobList::SetNewPriority);
  Reference(&CJobList::GetPriority);
  Reference(&CJobList::GetCurrentJob);
  Reference(&CJobList::GetNextToDo);
  Reference(&CJobList::JobAddedEvent);
  Reference(&CJobRunner::SetJobLists);
  Reference(&CJobRunner::SetMutex);
  Reference(&CJobRunner::SetComPort);
  Reference(&CJobRunner::SetConfigData);
  Reference(&CJobRunner::SetModemState);
  Reference(&CJobRunner::SetTimeout);
  Reference(&CJobRunner::SetMailbox);
  Reference(&CJobRunner::SetGiveBackOnExit);
  Reference(&CJobRunner::SetExecutor);
  Reference(&CJobRunner::Notify);
  Reference(&CJobRunner::StartRunner);
  Reference(&CJobRunner::ResumeRunner);
  Reference(&CJobRunner::SuspendRunner);
  Reference(&CJobRunner::ExitRunner);
  Reference(&CJobRunner::GiveBackActiveJob);
  Reference(&CJobRunner::WaitForExit);
  Reference(&CJobRunner::WaitForIdle);
  Reference(&CJobRunner::OnWorkerThread);
  Reference(&CJobRunner::TerminateActiveJob);
  Reference(&CJobRunner::JobExecution);
}

// Constructors and destructors have no address: they are called.
void Lifetimes() {
  // Creating and deleting in one expression runs the default constructor and the destructor with
  // nothing in between, so the manager is not asked to open a connection.
  delete new CKivManager();
  delete new Sink();
  delete new TimingData();
  delete new ModemConfigData();
  delete new ComConfigData();
  delete new JobListConfigData();
  ConfigData config;
  JobData job(kJobReadVar);
  // This takes in the copy constructor, which the default-constructing lines do not reach. At the
  // end of the function copy is destroyed before job, so the two must not own the same memory.
  const JobData copy(job);
  delete new KivVarAdrBlock();
  // A const object without an initializer compiles only if the class provides its own default
  // constructor or initialises its members itself.
  const KivVarValueBlock value;
  (void)value;
  delete new CJob();
  delete new CJobList();
  delete new CJobRunner();
}

}  // namespace

int main(int argc, char**) {
  // Runs with or without an argument. The call also keeps References in the program: a function in
  // an unnamed namespace that nobody calls may be dropped by the compiler, and its references with
  // it.
  References();
  if (argc > 1) {
    Lifetimes();
    uint16_t word = 0;
    SetFirstByte(&word, 0x12);
    // One byte of word now holds 0x12 and the other gets 0x34. Reading both back after both writes
    // shows that the second write left the first byte alone; which of them is the high byte is not
    // tested.
    SetSecondByte(&word, 0x34);
    if (GetFirstByte(word) != 0x12 || GetSecondByte(word) != 0x34) return 1;
    if (kiv::KivErrorName(0x11A) == nullptr) return 1;
    if (kiv::platform::SystemErrorText(2).empty()) return 1;
    std::printf("%zu references, lifetimes done\n", g_references.size());
  }
  return 0;
}
