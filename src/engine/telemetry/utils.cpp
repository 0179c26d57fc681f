// Module zorq_quorvel.engine.telemetry.utils: the anonymous identifier of the
// host, a keyed hash of its hardware address (or of a random identifier kept
// in the per-user configuration folder when the host has no reliable one).
//
// The key is ANONYMOUS_ID_KEY from the environment when set; otherwise a
// random 21-byte key made once and kept, readable by its owner only, in the
// per-user configuration folder. No key ships with the package.
#include "engine/telemetry/utils.h"
#include "host/host.h"

using namespace zq;

namespace {

constexpr int kKeyBytes = 21;
constexpr const char *kFallbackFile = "zorq-userid.txt";
constexpr const char *kKeyFile = "zorq-anonymous-id.key";

// The per-user configuration folder, created when missing.
nb::object config_folder() {
    nb::object folder = kw_call(imp("platformdirs.user_config_dir"), {},
                                {{"appname", nb::str("zorq_quorvel")}, {"appauthor", nb::str("zorq")},
                                 {"version", nb::none()}, {"roaming", nb::bool_(false)}});
    kw_call(imp("os.makedirs"), {folder}, {{"exist_ok", nb::bool_(true)}});
    return folder;
}

nb::object join(nb::handle folder, const char *name) { return imp("os.path.join")(folder, name); }

// Writes `data` (bytes) to a new file readable and writable by its owner
// only; fails when the file exists.
void write_private_file(nb::handle path, nb::handle data) {
    nb::object os = imp("os");
    int flags = nb::cast<int>(os.attr("O_WRONLY")) | nb::cast<int>(os.attr("O_CREAT")) | nb::cast<int>(os.attr("O_EXCL"));
    nb::object descriptor = os.attr("open")(path, flags, 0600);
    try {
        os.attr("write")(descriptor, data);
    } catch (nb::python_error &) {
        os.attr("close")(descriptor);
        throw;
    }
    os.attr("close")(descriptor);
}

// The key kept in the configuration folder, made on first use.
nb::object stored_key() {
    nb::object path = join(config_folder(), kKeyFile);
    if (!truthy(imp("os.path.exists")(path))) {
        try {
            write_private_file(path, imp("secrets.token_bytes")(kKeyBytes));
        } catch (nb::python_error &error) {
            // another process made it first: read theirs
            if (!error.matches(PyExc_FileExistsError)) throw;
        }
    }
    nb::object data = with_open(path, "rb", [](nb::handle file) { return file.attr("read")(); });
    if (py_len(data) != kKeyBytes)
        raise_value_error("The anonymous identifier key file " + str(path) + " does not hold a 21-byte key.");
    return data;
}

nb::object anonymous_id_key() {
    nb::object value = imp("os.environ").attr("get")("ANONYMOUS_ID_KEY", "");
    if (py_len(value) > 0) return value.attr("encode")("utf-8");
    return stored_key();
}

// The node value when it is a hardware address (multicast bit of its first
// octet clear), else None.
nb::object get_stable_node() {
    // looked up at each call: the platform may report another interface
    nb::object node = imp("uuid").attr("getnode")();
    long long value = nb::cast<long long>(node);
    int first_octet = (int)((value >> 40) & 0xff);
    if (first_octet & 1) return nb::none();
    return node;
}

// The random identifier kept in the fallback file, created on first use; a
// failed write leaves it for this call only.
nb::object get_or_create_fallback_id() {
    nb::object uuid_class = imp("uuid.UUID");
    nb::object path;
    try {
        path = join(config_folder(), kFallbackFile);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return imp("uuid.uuid4")();
    }
    if (truthy(imp("os.path.exists")(path))) {
        nb::object text = with_open(path, "r", [](nb::handle file) { return file.attr("read")(); });
        return uuid_class(text.attr("strip")());
    }
    nb::object fresh = imp("uuid.uuid4")();
    try {
        with_open(path, "w", [&](nb::handle file) { return file.attr("write")(nb::str(fresh)); });
    } catch (nb::python_error &) {
        // the identifier serves this call only
    }
    return fresh;
}

nb::object get_anonymous_user_id() {
    nb::object node = get_stable_node();
    nb::object message;
    if (node.is_none())
        message = get_or_create_fallback_id().attr("bytes");
    else
        message = kw_call(node.attr("to_bytes"), {nb::int_(6)}, {{"byteorder", nb::str("big")}});
    nb::object digest = imp("hmac.new")(anonymous_id_key(), message, imp("hashlib.sha256")).attr("digest")();
    nb::object first_bytes = getitem(digest, nb::steal(PySlice_New(nb::int_(0).ptr(), nb::int_(16).ptr(), nullptr)));
    return kw_call(imp("uuid.UUID"), {}, {{"bytes", first_bytes}});
}

void def_identifier(nb::module_ &m) {
    m.attr("_get_stable_node") = fn(m, "_get_stable_node", Sig().returns("int | None"), &get_stable_node,
                                    {"", "", "The host's node value when it is a hardware address, else None."});
    m.attr("_get_or_create_fallback_id") = fn(
        m, "_get_or_create_fallback_id", Sig().returns(nb::str("UUID")), &get_or_create_fallback_id,
        {"", "", "The random identifier kept in the per-user configuration folder, created on first use."});
    m.attr("get_anonymous_user_id") = fn(m, "get_anonymous_user_id", Sig().returns(nb::str("UUID")),
                                         []() { return get_anonymous_user_id(); },
                                         {"", "", "The anonymous identifier of this host."});
}

}  // namespace

namespace zq::usage_events {

nb::object get_anonymous_user_id() { return ::get_anonymous_user_id(); }

}  // namespace zq::usage_events

ZQ_MODULE(init_engine_telemetry_utils, "zorq_quorvel.engine.telemetry.utils") {
    m.attr("UUID") = imp("uuid.UUID");
    def_identifier(m);
}
