// Name resolution, the address guard, TCP connect and TLS for both clients.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/fork.hpp"
#include "net/connect_glue.hpp"
#include "net/seam.hpp"

namespace quorvel::net {

using tcp = asio::ip::tcp;

std::string error_text(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "operation timed out";
    if (ec.category() == asio::error::get_ssl_category()) {
        // OpenSSL's reason, with the verification detail when there is one.
        std::string s = ec.message();
        return s.empty() ? "TLS failure" : "TLS failure: " + s;
    }
    return ec.message();
}

namespace {
// Whether the system's certificate file (SSL_CERT_FILE or OpenSSL's
// default), which set_default_verify_paths reads at once and whose failure
// it passes over, was read into `store`: it holds certificates, or there
// is no such file to read.
bool default_file_read(X509_STORE* store) {
    if (sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0) return true;
    const char* env = secure_getenv(X509_get_default_cert_file_env());
    struct stat st {};
    return ::stat(env ? env : X509_get_default_cert_file(), &st) != 0;
}

std::atomic<uint64_t> g_tls_contexts_built{0};

// A new client context; `complete` as default_file_read says.
std::shared_ptr<ssl::context> make_tls_context(std::string& error, bool& complete) {
    try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        g_tls_contexts_built.fetch_add(1, std::memory_order_relaxed);
        ctx->set_default_verify_paths();
        complete = default_file_read(SSL_CTX_get_cert_store(ctx->native_handle()));
        ctx->set_verify_mode(ssl::verify_peer);
        for (const std::string& pem : seam::trusted_pems())
            ctx->add_certificate_authority(asio::buffer(pem.data(), pem.size()));
        return ctx;
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

// What a context was built from: the process (a forked child builds its
// own: the parent's threads may have held the context's locks at the
// fork), where OpenSSL looks for the system's certificates, and the
// authorities a test trusts.
struct TlsSource {
    uint64_t generation = 0;
    std::string cert_file, cert_dir;
    std::vector<std::string> pems;
    bool operator==(const TlsSource&) const = default;

    static TlsSource now() {
        auto env = [](const char* name) {
            const char* v = secure_getenv(name);
            return std::string(v ? v : "\x01");  // unset differs from empty
        };
        return TlsSource{fork_generation(), env(X509_get_default_cert_file_env()),
                         env(X509_get_default_cert_dir_env()), seam::trusted_pems()};
    }
};

// The process's client context and what it was built from. The mutex is
// held only to read or swap the pointer, never while a context is built.
struct TlsCache {
    std::mutex m;
    std::shared_ptr<ssl::context> ctx;
    TlsSource source;
};
TlsCache& tls_cache() {
    static TlsCache* c = new_held_through_fork<TlsCache>();  // used by runtime threads until exit
    return *c;
}

}  // namespace

uint64_t seam::tls_contexts_built() { return g_tls_contexts_built.load(std::memory_order_relaxed); }

void seam::build_tls_context() {
    std::string ignored;  // a failure is met again, and said, by the first connection
    client_tls_context(ignored);
}

std::shared_ptr<ssl::context> client_tls_context(std::string& error) {
    TlsSource source = TlsSource::now();
    TlsCache& cache = tls_cache();
    {
        std::lock_guard<std::mutex> g(cache.m);
        if (cache.ctx && cache.source == source) return cache.ctx;
    }
    bool complete = false;
    std::shared_ptr<ssl::context> ctx = make_tls_context(error, complete);
    // A context that could not read the system's certificate file serves
    // this connection only: the next one builds again.
    if (ctx && complete) {
        std::shared_ptr<ssl::context> replaced;  // freed after the mutex is let go
        std::lock_guard<std::mutex> g(cache.m);
        replaced = std::exchange(cache.ctx, ctx);
        cache.source = std::move(source);
    }
    return ctx;
}

asio::awaitable<std::string> open_tcp(beast::tcp_stream& s, const Url& u, bool guard, TimePoint connect_deadline,
                                      bool loopback) {
    const std::string host = u.bare_host();
    const uint16_t port = u.port_or_default();
    auto refused = [&](const std::string& address) -> std::optional<std::string> {
        if (!guard || (loopback && loopback_address(address))) return std::nullopt;
        return address_refusal(address);
    };
    std::vector<tcp::endpoint> eps;
    if (const std::vector<seam::Endpoint> routed = seam::lookup(host); !routed.empty()) {
        for (const seam::Endpoint& r : routed) {
            if (!r.vetted)
                if (auto refusal = refused(r.address)) co_return *refusal;
            boost::system::error_code ec;
            auto addr = asio::ip::make_address(r.address, ec);
            if (ec) co_return "bad test route for " + host;
            eps.emplace_back(addr, r.port);
        }
    } else {
        tcp::resolver resolver(s.get_executor());
        boost::system::error_code ec;
        auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return "failed to resolve " + host + ": " + error_text(ec);
        for (const auto& r : results) {
            if (auto refusal = refused(r.endpoint().address().to_string())) co_return *refusal;
            eps.push_back(r.endpoint());
        }
        if (eps.empty()) co_return "failed to resolve " + host;
    }
    // One address after another until one answers. Not the connect over a
    // range: a socket that cannot be opened (no free descriptor) ends that
    // as "Operation canceled", hiding the cause.
    boost::system::error_code ec;
    for (const tcp::endpoint& ep : eps) {
        if (s.socket().is_open()) s.socket().close(ec);
        s.expires_at(connect_deadline);
        co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec || ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
    }
    if (ec) co_return ec == beast::error::timeout ? std::string("connect timed out") : "connect failed: " + error_text(ec);
    s.socket().set_option(tcp::no_delay(true), ec);
    co_return std::string();
}

asio::awaitable<std::string> tls_handshake(beast::ssl_stream<beast::tcp_stream>& s, const Url& u, TimePoint deadline) {
    const std::string host = u.bare_host();
    if (u.host_kind == Url::HostKind::Domain) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
    // The certificate must name the host (a DNS name, or an IP address for
    // an address host).
    X509_VERIFY_PARAM* param = SSL_get0_param(s.native_handle());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (u.host_kind == Url::HostKind::Domain) {
        if (!X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())) co_return std::string("TLS setup failed");
    } else {
        if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) co_return std::string("TLS setup failed");
    }
    beast::get_lowest_layer(s).expires_at(deadline);
    boost::system::error_code ec;
    co_await s.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        long v = SSL_get_verify_result(s.native_handle());
        if (v != X509_V_OK)
            co_return std::string("TLS failure: certificate verify failed: ") + X509_verify_cert_error_string(v);
        co_return ec == beast::error::timeout ? std::string("TLS handshake timed out") : error_text(ec);
    }
    co_return std::string();
}

}  // namespace quorvel::net
