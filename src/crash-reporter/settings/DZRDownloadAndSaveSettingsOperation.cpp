/*
 * Builds a GET request for the settings URL, with installation, device, OS and client-version
 * headers. It sends the request as a download task through the weakly held network client and
 * copies the downloaded body into the settings file path. Every outcome goes through finish(),
 * which stores the error, tells the delegate and then completes the base operation. The delegate
 * therefore hears before any completion block runs.
 */
#include "crash-reporter/settings/DZRDownloadAndSaveSettingsOperation.h"

#include "app-configuration/DZOSDKVersion.h"
#include "crash-reporter/capture/DZRFile.h"
#include "crash-reporter/capture/DZRHost.h"
#include "crash-reporter/settings/DZRNetworkResponseHandler.h"
#include "crash-reporter/settings/DZRSettingsDocument.h"
#include "platform/files/Files.h"

DZRDownloadAndSaveSettingsOperation::DZRDownloadAndSaveSettingsOperation(
    std::string duzevaAppID, std::weak_ptr<DZRDownloadAndSaveSettingsOperationDelegate> delegate,
    std::string settingsURL, std::filesystem::path settingsDirectoryPath, std::filesystem::path settingsFilePath,
    InstallIDSource installIDModel, std::weak_ptr<DZRFABNetworkClient> networkClient)
    : DZRNetworkOperation("DZRDownloadAndSaveSettingsOperation", std::move(duzevaAppID)),
      delegate_(std::move(delegate)),
      settingsURL_(std::move(settingsURL)),
      settingsDirectoryPath_(std::move(settingsDirectoryPath)),
      settingsFilePath_(std::move(settingsFilePath)),
      installIDModel_(std::move(installIDModel)),
      networkClient_(std::move(networkClient)) {
  // Each check raises PreconditionFailure at construction, so main() can rely on every field being
  // set.
  DZRRequireParameter(!settingsURL_.empty(), "settingsURL");
  DZRRequireParameter(!settingsDirectoryPath_.empty(), "settingsDirectoryPath");
  DZRRequireParameter(!settingsFilePath_.empty(), "settingsFilePath");
  DZRRequireParameter(static_cast<bool>(installIDModel_), "installIDModel");
}

platform::http::HttpRequest DZRDownloadAndSaveSettingsOperation::settingsRequest() const {
  auto request = mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(settingsURL_);
  request.method = "GET";
  request.headers.set("Accept", "application/json");
  // The install ID source is called each time a request is built, so it reflects its current
  // value.
  request.headers.set("X-Dazuvazorir-Installation-ID", installIDModel_());
  request.headers.set("X-Dazuvazorir-Device-Model", DZRHostModelInfo());
  // An unknown OS build version is sent as an empty header value rather than left out.
  request.headers.set("X-Dazuvazorir-OS-Build-Version", DZRHostOSBuildVersion().value_or(""));
  request.headers.set("X-Dazuvazorir-OS-Display-Version", DZRHostOSDisplayVersion());
  request.headers.set("X-Dazuvazorir-API-Client-Version", DZOSDKVersionString());
  return request;
}

std::optional<platform::Error> DZRDownloadAndSaveSettingsOperation::error() const {
  std::optional<platform::Error> out;
  lock([&] { out = error_; });
  return out;
}

void DZRDownloadAndSaveSettingsOperation::main() {
  auto client = networkClient_.lock();
  if (!client) {
    // Nobody is left to carry the request: end rather than stay executing for ever.
    finish(DZRNetworkResponseHandler::errorForCode(DZRNetworkErrorNoTask));
    return;
  }
  // The callback holds a strong reference, so the operation stays alive until the download
  // reports. kRetryLimit of 1 allows one retry after the first attempt.
  client->startDownloadTaskWithRequest(
      settingsRequest(), kRetryLimit,
      [self = shared_from_this()](std::optional<std::filesystem::path> file, DZRFABNetworkClient::Response,
                                  std::optional<platform::Error> error) {
        self->downloadCompleted(file, std::move(error));
      });
}

void DZRDownloadAndSaveSettingsOperation::downloadCompleted(const std::optional<std::filesystem::path>& file,
                                                            std::optional<platform::Error> error) {
  // A download that reports neither a file nor an error is treated as a generic network failure,
  // so the operation never ends successfully without data.
  if (!error && !file) error = DZRNetworkResponseHandler::errorForCode(DZRNetworkErrorFailure);
  if (error) {
    finish(std::move(error));
    return;
  }
  // The new document replaces the old one in a single rename, next to the cache key, which stays until
  // the new key is written: an interruption at any point leaves a readable document.
  std::optional<platform::Error> saveError;
  // The client deletes its temporary file as soon as this callback returns, so the body is read
  // here, synchronously. The read is capped at kDZRSettingsDocumentMaxBytes.
  auto data = platform::files::readFile(*file, kDZRSettingsDocumentMaxBytes);
  if (!data.ok()) {
    saveError = data.error();
  } else if (auto written = platform::files::writeFileAtomically(settingsFilePath_, *data); !written.ok()) {
    saveError = written.error();
  }
  if (saveError) DZRErrorLog("Unable to complete settings download %@", *saveError);
  // A successful save passes no error, so the delegate and the completion both see success.
  finish(std::move(saveError));
}

void DZRDownloadAndSaveSettingsOperation::finish(std::optional<platform::Error> error) {
  // The error is stored before the delegate is called, so a delegate that reads error() from the
  // operation it was given gets this outcome.
  lock([&] { error_ = error; });
  if (auto delegate = delegate_.lock()) delegate->operationDidDownloadAndSaveSettingsWithError(*this, error);
  finishWithError(std::move(error));
}
