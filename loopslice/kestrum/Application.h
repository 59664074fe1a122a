#pragma once
// The process-wide application object of the base library: the module's
// path, its version record and the thread that created it, registered as the
// single instance getApplication() returns.

#include <string>
#include <thread>

namespace NSKestrum {

class CLowLevelApplication {
public:
    /// Throws XBase when the version record is missing or malformed.
    CLowLevelApplication(std::string modulePath, const char* versionRecord);
    virtual ~CLowLevelApplication();
    CLowLevelApplication(const CLowLevelApplication&) = delete;
    CLowLevelApplication& operator=(const CLowLevelApplication&) = delete;

    virtual void idle() { }

    const std::string& modulePath() const { return modulePath_; }
    const std::string& productVersion() const { return productVersion_; }
    const int* fileVersion() const { return fileVersion_; }

private:
    std::string modulePath_;
    std::string productVersion_;
    int fileVersion_[4] = {0, 0, 0, 0};
    std::thread::id creator_;
};

class CDLL : public CLowLevelApplication {
public:
    using CLowLevelApplication::CLowLevelApplication;
};

CLowLevelApplication* getApplication();

} // namespace NSKestrum
