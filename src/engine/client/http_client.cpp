// Module zorq_quorvel.engine.client.http_client: login, activity upload and
// error upload to the dashboard service.
//
// The service address and the account come only from the environment, read
// at each call (DASHBOARD_BASE_URL, DASHBOARD_LOGIN_EMAIL,
// DASHBOARD_LOGIN_PASSWORD); with any of them unset nothing is sent. The
// address must be https, or http to a loopback host. The password and the
// access token are never logged.
#include "engine/client/http_client.h"
#include "host/host.h"

using namespace zq;

namespace {

constexpr int kHttpOk = 200;
constexpr int kTimeoutSeconds = 5;

// The value of an environment variable, or None when unset or empty.
nb::object environment_value(const char *name) {
    nb::object value = imp("os.environ").attr("get")(name, "");
    return py_len(value) > 0 ? value : nb::none();
}

// True for https addresses and for http addresses of a loopback host.
bool is_allowed_address(nb::handle url) {
    nb::object parts = imp("urllib.parse.urlsplit")(url);
    std::string scheme = str(parts.attr("scheme"));
    if (scheme == "https") return !parts.attr("hostname").is_none();
    if (scheme != "http") return false;
    nb::object host = parts.attr("hostname");
    if (host.is_none()) return false;
    if (str(host) == "localhost") return true;
    try {
        return truthy(imp("ipaddress.ip_address")(host).attr("is_loopback"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// The configured service address, or None when the address or the account
// is not configured or the address is refused.
nb::object dashboard_base_url() {
    nb::object url = environment_value("DASHBOARD_BASE_URL");
    if (url.is_none() || environment_value("DASHBOARD_LOGIN_EMAIL").is_none() ||
        environment_value("DASHBOARD_LOGIN_PASSWORD").is_none())
        return nb::none();
    if (!is_allowed_address(url)) {
        logger("zorq_quorvel.engine.client.http_client")
            .attr("warning")("The dashboard address is refused: only https, or http to a loopback host, is used.");
        return nb::none();
    }
    return url.attr("rstrip")("/");
}

nb::object post(nb::handle url, nb::handle body, nb::handle headers) {
    nb::dict keywords;
    keywords["url"] = url;
    if (headers.is_valid() && !headers.is_none()) keywords["headers"] = headers;
    keywords["json"] = body;
    keywords["timeout"] = nb::int_(kTimeoutSeconds);
    return call_kw(imp("requests.post"), nb::tuple(), keywords);
}

nb::dict bearer_headers(nb::handle session_key) {
    nb::dict headers;
    headers["Authorization"] = nb::str("Bearer ") + nb::str(session_key);
    return headers;
}

// The access token of the engine's account, or None: nothing configured, a
// status other than 200, or a body that is not JSON.
nb::object login_to_dashboard(nb::handle dashboard_url) {
    nb::object base = dashboard_base_url();
    if (base.is_none()) return nb::none();
    nb::object url = dashboard_url.is_none() ? base : nb::object(nb::str(dashboard_url));
    if (!is_allowed_address(url)) return nb::none();
    nb::dict account;
    account["email"] = environment_value("DASHBOARD_LOGIN_EMAIL");
    account["password"] = environment_value("DASHBOARD_LOGIN_PASSWORD");
    nb::object reply = post(nb::str(url) + nb::str("/api/login"), account, nb::handle());
    if (!py_eq(reply.attr("status_code"), nb::int_(kHttpOk))) return nb::none();
    nb::object body;
    try {
        body = reply.attr("json")();
    } catch (nb::python_error &error) {
        if (!error.matches(imp("requests.exceptions.JSONDecodeError"))) throw;
        return nb::none();
    }
    return getitem(body, nb::str("accessToken"));
}

// Uploads one record or a list of records; the reply on 200 or 201, else
// HTTPError carrying the reply. Nothing is sent without a configured service
// or without a key.
nb::object send_user_telemetry_to_dashboard(nb::handle module, nb::handle metrics, nb::handle session_key) {
    nb::object base = dashboard_base_url();
    if (base.is_none() || session_key.is_none())
        raise_value_error("No activity is sent: the dashboard service or its access key is not configured.");
    nb::object reply = post(nb::str(base) + nb::str("/api/activities"), metrics, bearer_headers(session_key));
    if (py_contains(module.attr("SUCCESSFUL_RESPONSE_CODES"), reply.attr("status_code"))) return reply;
    nb::object error = kw_call(imp("requests.exceptions.HTTPError"), {reply}, {{"response", reply}});
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

// Uploads one error report and returns the reply whatever its status; None
// when nothing was sent (no configured service or no key).
nb::object send_error_to_dashboard(nb::handle error_data, nb::handle session_key) {
    nb::object base = dashboard_base_url();
    if (base.is_none() || session_key.is_none()) return nb::none();
    return post(nb::str(base) + nb::str("/api/daemon_errors"), error_data, bearer_headers(session_key));
}

void def_settings(nb::module_ &m) {
    m.attr("HTTP_OK") = nb::int_(kHttpOk);
    m.attr("SUCCESSFUL_RESPONSE_CODES") = nb::set(nb::make_tuple(200, 201));
    m.attr("TIMEOUT") = nb::int_(kTimeoutSeconds);
    m.attr("HTTPError") = imp("requests.exceptions.HTTPError");
    m.attr("Response") = imp("requests.Response");
    m.attr("dashboard_base_url") = fn(m, "dashboard_base_url", Sig().returns("Optional[str]"), &dashboard_base_url,
                                      {"", "", "The dashboard address from the environment, or None when the service is not configured."});
}

void def_calls(nb::module_ &m) {
    m.attr("login_to_dashboard") = fn(
        m, "login_to_dashboard", Sig().at("dashboard_url", "str | None", nb::none()).returns("str | None"),
        &login_to_dashboard,
        {"", "", "Log in with the engine's dashboard account; the access token or None."});
    m.attr("send_user_telemetry_to_dashboard") = fn(
        m, "send_user_telemetry_to_dashboard",
        Sig().at("metrics", "list[dict] | dict").at("session_key", "str").returns(nb::str("Response")),
        [m](nb::handle metrics, nb::handle key) { return send_user_telemetry_to_dashboard(m, metrics, key); },
        {"", "", "Upload one activity record or a list of them; raises HTTPError unless the status is 200 or 201."});
    m.attr("send_error_to_dashboard") = fn(
        m, "send_error_to_dashboard", Sig().at("error_data", "dict").at("session_key", "str"), &send_error_to_dashboard,
        {"", "", "Upload one daemon error report and return the reply whatever its status."});
}

}  // namespace

namespace zq::dashboard {

nb::object login_to_dashboard() { return ::login_to_dashboard(nb::none()); }
nb::object send_user_telemetry_to_dashboard(nb::handle metrics, nb::handle session_key) {
    return ::send_user_telemetry_to_dashboard(http_client_module.get(), metrics, session_key);
}
nb::object send_error_to_dashboard(nb::handle error_data, nb::handle session_key) {
    return ::send_error_to_dashboard(error_data, session_key);
}

}  // namespace zq::dashboard

ZQ_MODULE(init_engine_client_http_client, "zorq_quorvel.engine.client.http_client") {
    def_settings(m);
    def_calls(m);
}
