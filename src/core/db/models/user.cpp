// Module zorq_quorvel.core.db.models.user: the users of the core store. The
// library runs as one local user, "demo", created on first use.
//
// Passwords are never kept in clear: a value given to `password` is stored
// as a salted PBKDF2 digest ("pbkdf2_sha256$<rounds>$<salt>$<digest>"), and
// `check_password` compares against it.
#include "core/db/models/user.h"
#include "core/db/models/session.h"
#include "core/db/models/declare_support.h"
#include "host/made_once.h"

using namespace zq;
using namespace zq::store;

namespace {

constexpr const char *kCurrentUserName = "demo";
constexpr int kPasswordRounds = 200000;

// Serialises the check-then-create of the current user within the process,
// so that concurrent first calls create one "demo" row.
nb::object &current_user_lock() {
    static nb::object *lock = nullptr;
    return made_once(lock, [] { return imp("threading.RLock")(); });
}

constexpr const char *kStoredDigestPattern = "pbkdf2_sha256\\$[0-9]+\\$[0-9a-f]{32}\\$[0-9a-f]{64}";

nb::object password_digest(nb::handle password, nb::handle salt, nb::handle rounds) {
    nb::object encoded = password.attr("encode")("utf-8");
    nb::object digest = imp("hashlib.pbkdf2_hmac")("sha256", encoded, salt.attr("encode")("ascii"), rounds);
    return digest.attr("hex")();
}

bool is_stored_digest(nb::handle text) {
    return !imp("re.fullmatch")(kStoredDigestPattern, text).is_none();
}

// The stored form of a password: None stays None, a stored digest (as read
// back or copied from another row) is kept, anything else is hashed with a
// new salt.
nb::object store_password(nb::handle password) {
    if (password.is_none()) return nb::none();
    if (!nb::isinstance<nb::str>(password)) raise_type_error("A password must be a string.");
    if (is_stored_digest(password)) return nb::borrow(password);
    nb::object salt = imp("secrets.token_hex")(16);
    nb::object rounds = nb::int_(kPasswordRounds);
    nb::object digest = password_digest(password, salt, rounds);
    return nb::str("pbkdf2_sha256${}${}${}").attr("format")(rounds, salt, digest);
}

bool check_password(nb::handle self, nb::handle password) {
    nb::object stored = self.attr("password");
    if (stored.is_none() || !nb::isinstance<nb::str>(password) || !is_stored_digest(stored)) return false;
    std::vector<nb::object> parts = unpack(stored.attr("split")("$"), 4);
    nb::object rounds = imp("builtins.int")(parts[1]);
    return truthy(imp("hmac.compare_digest")(password_digest(password, parts[2], rounds), parts[3]));
}

// The "demo" row, or None; the caller's pending rows are not flushed by the query.
nb::object find_current_user(nb::handle cls, nb::handle session) {
    return with_block(session.attr("no_autoflush"), [&](nb::handle) {
        return session.attr("query")(cls)
            .attr("filter")(cls.attr("username").attr("__eq__")(kCurrentUserName))
            .attr("one_or_none")();
    });
}

bool has_pending_changes(nb::handle session) {
    return py_len(session.attr("new")) > 0 || py_len(session.attr("dirty")) > 0 || py_len(session.attr("deleted")) > 0;
}

nb::object lookup(nb::handle cls, nb::handle username) {
    nb::object session = store::get_session();
    return session.attr("query")(cls).attr("filter")(cls.attr("username").attr("__eq__")(username)).attr("one_or_none")();
}

nb::object identify(nb::handle cls, nb::handle user_id) {
    nb::object session = store::get_session();
    return session.attr("get")(cls, user_id);
}

nb::object rolenames(nb::handle self) {
    nb::object roles = self.attr("roles");
    if (nb::isinstance<nb::str>(roles)) return roles.attr("split")(",");
    return nb::list();
}

std::string user_repr(nb::handle self) {
    return "<User [" + str(self.attr("id")) + "] " + str(self.attr("username")) + " \"" + str(self.attr("full_name")) +
           "\">";
}

void def_columns(ClassNs &ns) {
    ns.attr("id", column(imp("sqlalchemy.Integer"), {{"primary_key", nb::bool_(true)}, {"index", nb::bool_(true)}}));
    ns.attr("username", column(imp("sqlalchemy.String")));
    ns.attr("password", column(imp("sqlalchemy.String"), {{"nullable", nb::bool_(true)}}));
    ns.attr("full_name", column(imp("sqlalchemy.String")));
    ns.attr("is_active", column(imp("sqlalchemy.Boolean"), {{"default", nb::bool_(true)}, {"server_default", nb::str("true")}}));
    ns.attr("roles", column(imp("sqlalchemy.String")));
    ns.attr("created", column(imp("sqlalchemy.TIMESTAMP"), {{"default", utcnow()}}));
    ns.attr("modified", column(imp("sqlalchemy.TIMESTAMP"), {{"onupdate", utcnow()}}));
}

void def_password(ClassNs &ns) {
    nb::object hash_on_set = ns.function("_store_password", Sig().self().a("key").a("password"),
                                         [](nb::handle, nb::handle, nb::handle password) { return store_password(password); });
    ns.attr("_store_password", imp("sqlalchemy.orm.validates")("password")(hash_on_set));
    ns.method("check_password", Sig().self().at("password", "str").returns("bool"),
              &check_password,
              "Whether the given password matches the stored digest");
}

void def_lookups(ClassNs &ns) {
    nb::object fields = nb::make_tuple("id", "username", "full_name", "is_active", "roles");
    ns.method("__json__", Sig().self(), [fields](nb::handle) { return fields; });
    ns.classmethod("get_current_user", Sig().cls().a("session").ann("Session"),
                   &get_current_user,
                   "The user the library runs as, created on first use");
    ns.classmethod("lookup", Sig().cls().at("username", "str"),
                   &lookup);
    ns.classmethod("identify", Sig().cls().a("user_id"),
                   &identify);
    ns.property("rolenames", "List[str]", &rolenames);
    ns.property("identity", [](nb::handle self) { return self.attr("id"); });
    ns.method("__repr__", Sig().self(), &user_repr);
}

}  // namespace

// The row of the current user in the caller's session, created when missing.
// The insert does nothing when another process stored the user first, and
// the stored row is read back, so concurrent first calls share one row. A new
// user is committed only when the session holds no other pending work;
// otherwise it joins the caller's own commit, so rows the caller is still
// building are never committed here.
nb::object store::get_current_user(nb::handle cls, nb::handle session) {
    HeldLock held(current_user_lock(), "releasing the current-user lock");
    nb::object found = find_current_user(cls, session);
    if (!found.is_none()) return found;
    bool caller_work_pending = has_pending_changes(session);
    nb::dict values;
    values["username"] = nb::str(kCurrentUserName);
    sql_store::insert_if_absent(session, cls, values);
    found = find_current_user(cls, session);
    if (found.is_none()) raise(nb::handle(PyExc_RuntimeError), "The current user could neither be stored nor found.");
    if (!caller_work_pending) session.attr("commit")();
    return found;
}

ZQ_MODULE(init_core_db_models_user, "zorq_quorvel.core.db.models.user") {
    m.attr("__doc__") = "Defines the user record";
    from_import(m, "sqlalchemy.orm.exc", {"NoResultFound"});
    from_import(m, "sqlalchemy.orm", {"Session"});
    ClassNs ns(m, "User");
    def_columns(ns);
    def_password(ns);
    def_lookups(ns);
    nb::object table = make_table(ns, "users");
    unique_natural_key(table, "ux_users_username", {"username"});
    user_table.define(m, table);
}
