#include "dataplane/segment_access.h"

#include <sys/uio.h>

#include <vector>

#include "dataplane/socket_io.h"
#include "dataplane/tcp_peer_pool.h"
#include "dataplane/tcp_wire.h"
#include "hoard/hrd_records.h"
#include "support/log.h"

namespace hoard {
namespace {

class ShmAccess final : public SegmentAccess {
public:
    explicit ShmAccess(std::shared_ptr<SharedSegment> segment) : segment_(std::move(segment)) {}
    int32_t Write(uint64_t offset, const ConstPiece* pieces, size_t count, uint64_t total) override
    {
        return segment_->Write(offset, pieces, count, total);
    }
    int32_t Read(uint64_t offset, const MutPiece* pieces, size_t count, uint64_t total) override
    {
        return segment_->Read(offset, pieces, count, total);
    }
    bool shared_memory() const override { return true; }

private:
    std::shared_ptr<SharedSegment> segment_;
};

class TcpAccess final : public SegmentAccess {
public:
    TcpAccess(std::shared_ptr<TcpPeerPool> pool, std::string host, uint16_t port, uint64_t uuid, uint64_t size)
        : pool_(std::move(pool)), host_(std::move(host)), port_(port), uuid_(uuid), size_(size)
    {
    }

    int32_t Write(uint64_t offset, const ConstPiece* pieces, size_t count, uint64_t total) override
    {
        if (offset > size_ || total > size_ - offset) {
            HLOG_ERROR("write of %llu bytes at %llu outside the peer segment",
                       static_cast<unsigned long long>(total), static_cast<unsigned long long>(offset));
            return HRD_ERR_INVALID_ARGUMENT;
        }
        const int fd = pool_->Acquire(host_, port_);
        if (fd < 0) {
            return HRD_ERR_IO;
        }
        WireRequest request{kWireMagic, static_cast<uint16_t>(WireOp::kWrite), 0, uuid_, offset, total};
        std::vector<iovec> iov;
        iov.reserve(count + 1);
        iov.push_back({&request, sizeof request});
        for (size_t i = 0; i < count; ++i) {
            iov.push_back({const_cast<void*>(pieces[i].data), pieces[i].size});
        }
        WireReply reply{};
        if (!SendAll(fd, iov.data(), iov.size()) || !RecvBytes(fd, &reply, sizeof reply)) {
            HLOG_ERROR("data write to %s:%u failed", host_.c_str(), port_);
            TcpPeerPool::Discard(fd);
            return HRD_ERR_IO;
        }
        pool_->Release(host_, port_, fd);
        return reply.status;
    }

    int32_t Read(uint64_t offset, const MutPiece* pieces, size_t count, uint64_t total) override
    {
        if (offset > size_ || total > size_ - offset) {
            HLOG_ERROR("read of %llu bytes at %llu outside the peer segment",
                       static_cast<unsigned long long>(total), static_cast<unsigned long long>(offset));
            return HRD_ERR_INVALID_ARGUMENT;
        }
        const int fd = pool_->Acquire(host_, port_);
        if (fd < 0) {
            return HRD_ERR_IO;
        }
        WireRequest request{kWireMagic, static_cast<uint16_t>(WireOp::kRead), 0, uuid_, offset, total};
        WireReply reply{};
        if (!SendBytes(fd, &request, sizeof request) || !RecvBytes(fd, &reply, sizeof reply)) {
            HLOG_ERROR("data read from %s:%u failed", host_.c_str(), port_);
            TcpPeerPool::Discard(fd);
            return HRD_ERR_IO;
        }
        if (reply.status != HRD_OK) {
            pool_->Release(host_, port_, fd);
            return reply.status;
        }
        std::vector<iovec> iov;
        iov.reserve(count + 1);
        for (size_t i = 0; i < count; ++i) {
            iov.push_back({pieces[i].data, pieces[i].size});
        }
        WireReply trailer{};
        iov.push_back({&trailer, sizeof trailer});
        if (reply.length != total || !RecvAll(fd, iov.data(), iov.size())) {
            HLOG_ERROR("data read from %s:%u broke off", host_.c_str(), port_);
            TcpPeerPool::Discard(fd);
            return HRD_ERR_IO;
        }
        pool_->Release(host_, port_, fd);
        return trailer.status;
    }

    bool shared_memory() const override { return false; }

private:
    std::shared_ptr<TcpPeerPool> pool_;
    std::string host_;
    uint16_t port_;
    uint64_t uuid_;
    uint64_t size_;
};

}  // namespace

std::shared_ptr<SegmentAccess> MakeShmAccess(std::shared_ptr<SharedSegment> segment)
{
    return std::make_shared<ShmAccess>(std::move(segment));
}

std::shared_ptr<SegmentAccess> MakeTcpAccess(std::shared_ptr<TcpPeerPool> pool, std::string host,
                                             uint16_t port, uint64_t uuid, uint64_t size)
{
    return std::make_shared<TcpAccess>(std::move(pool), std::move(host), port, uuid, size);
}

}  // namespace hoard
