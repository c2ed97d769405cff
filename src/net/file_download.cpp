// The file side of a streamed download: one sink per transfer, written from the client's chunk callback, then a
// verdict that weighs the sink's own failure, the response and the body's end in that order.
#include "net/file_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace tarnwick::net {
namespace {

std::string lower_hex(const unsigned char* bytes, unsigned length) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0xf];
    }
    return out;
}

DownloadFailure os_failure(DownloadStep step, int code) { return DownloadFailure{.step = step, .os_error = code}; }

// What the transfer writes into: the file, the digest and the byte count. Only the chunk callback touches it while
// the transfer runs; the verdict reads it once the transfer has ended.
class FileSink {
public:
    explicit FileSink(FileDownload target)
        : target_(std::move(target)), digest_(target_.sha256 ? EVP_MD_CTX_new() : nullptr, &EVP_MD_CTX_free) {}
    ~FileSink() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Creates (or truncates) the file and starts the digest; called once the response is known to be a success.
    bool open() {
        if (fd_ >= 0 || failure_) return !failure_;
        fd_ = ::open(target_.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            failure_ = os_failure(DownloadStep::create_file, errno);
            return false;
        }
        if (target_.sha256 && (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)) {
            failure_ = DownloadFailure{.step = DownloadStep::hash_setup};
            return false;
        }
        return true;
    }

    bool write(std::string_view chunk, std::optional<std::uint64_t> total) {
        if (!open()) return false;
        if (digest_) EVP_DigestUpdate(digest_.get(), chunk.data(), chunk.size());
        std::string_view rest = chunk;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                failure_ = os_failure(DownloadStep::write_file, errno);
                close_quietly();
                return false;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        bytes_ += chunk.size();
        if (target_.on_progress) target_.on_progress(bytes_, total);
        return true;
    }

    // Closes the file; a failure here means the data may not have reached the disk.
    bool close() {
        if (fd_ < 0) return true;
        if (::close(std::exchange(fd_, -1)) != 0) {
            failure_ = os_failure(DownloadStep::write_file, errno);
            return false;
        }
        return true;
    }

    // After a failure already recorded: the file is given up, whatever closing it says.
    void close_quietly() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    DownloadedFile result() {
        DownloadedFile out{.bytes = bytes_};
        if (digest_) {
            unsigned char hash[EVP_MAX_MD_SIZE];
            unsigned length = 0;
            EVP_DigestFinal_ex(digest_.get(), hash, &length);
            out.sha256 = lower_hex(hash, length);
        }
        return out;
    }

    const std::optional<DownloadFailure>& failure() const { return failure_; }

private:
    FileDownload target_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
    int fd_ = -1;
    std::uint64_t bytes_ = 0;
    std::optional<DownloadFailure> failure_;
};

ChunkFn writer_for(std::shared_ptr<FileSink> sink) {
    return [sink = std::move(sink)](std::string_view chunk, std::optional<std::uint64_t> total) {
        return sink->write(chunk, total);
    };
}

DownloadResult verdict(FileSink& sink, runtime::Result<Response>& reply) {
    if (sink.failure()) {
        sink.close_quietly();
        return std::unexpected(*sink.failure());
    }
    if (!reply) return std::unexpected(DownloadFailure{.step = DownloadStep::request, .error = reply.error()});
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected(DownloadFailure{.step = DownloadStep::http_status, .status = reply->status});
    }
    if (reply->body_error) {
        sink.close_quietly();
        return std::unexpected(DownloadFailure{.step = DownloadStep::body, .error = *reply->body_error});
    }
    // An empty body still makes an (empty) file.
    if (!sink.open() || !sink.close()) return std::unexpected(*sink.failure());
    return sink.result();
}

}  // namespace

runtime::Task<DownloadResult> download_to_file(std::shared_ptr<const HttpClient> client, Request request,
                                               FileDownload target) {
    // The sink is shared with the chunk callback, which may still run on its pool thread after an abort.
    auto sink = std::make_shared<FileSink>(std::move(target));
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    ChunkFn on_chunk = writer_for(sink);
    auto reply = co_await client->get_streamed(std::move(request), std::move(on_chunk));
    co_return verdict(*sink, reply);
}

DownloadResult download_to_file_blocking(const HttpClient& client, const Request& request, FileDownload target) {
    auto sink = std::make_shared<FileSink>(std::move(target));
    const ChunkFn on_chunk = writer_for(sink);
    auto reply = client.send_blocking(request, &on_chunk);
    return verdict(*sink, reply);
}

}  // namespace tarnwick::net
