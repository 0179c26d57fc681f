// Module zorq_quorvel.engine.implementations.db.storage_test_logs: the test
// log in the engine store's table `test_logs`.
//
// `store` writes one row per result and commits once; when adding or
// committing fails, the session is rolled back before the error is raised
// again, so the shared session stays usable. `get` turns named filters
// ("test_name", "test_started_ge", "test_name_in", ...) into column
// conditions; only column names of the table, alone or followed by an
// operator key, are accepted. A "between" filter takes a pair (lower, upper).
#include "engine/entities/results/entity_test_result.h"
#include "engine/db/db.h"
#include "engine/db/models/model_test.h"
#include "engine/implementations/db/storage_test_logs.h"
#include "engine/interfaces/db/storage_test_logs.h"
#include "host/host.h"
#include "host/text.h"

#include <string>

using namespace zq;

namespace {

const char *kOperators[] = {"eq", "ge", "gt", "le", "lt", "between", "in"};

nb::object test_log_model() { return engine_store::model_test_logs_table.get(); }

void init_storage(nb::handle self, nb::handle db_session) {
    if (db_session.is_none())
        self.attr("db_session") = engine_store::get_session();
    else
        self.attr("db_session") = db_session;
}

bool is_frame_or_series(nb::handle value) {
    return zq::isinstance(value, imp("pandas.DataFrame")) || zq::isinstance(value, imp("pandas.Series"));
}

// pandas' JSON writer in records orientation, parsed back into JSON values;
// anything that is no frame or series becomes an empty object.
nb::object records_document(nb::handle value) {
    if (!is_frame_or_series(value)) return nb::dict();
    return imp("json.loads")(kw_call(value.attr("to_json"), {}, {{"orient", nb::str("records")}}));
}

nb::object segments_document(nb::handle value) {
    if (!is_frame_or_series(value)) return nb::dict();
    nb::list mask;
    mask.append(nb::str("mask"));
    return records_document(kw_call(value.attr("drop"), {}, {{"columns", mask}}));
}

nb::object result_document(nb::handle result) {
    if (!PyTuple_Check(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 3) return nb::borrow(result);
    nb::dict document;
    document["segments"] = segments_document(PyTuple_GET_ITEM(result.ptr(), 0));
    document["issues"] = records_document(PyTuple_GET_ITEM(result.ptr(), 1));
    document["issue_summary"] = records_document(PyTuple_GET_ITEM(result.ptr(), 2));
    return document;
}

nb::object get_model_from_entity([[maybe_unused]] nb::handle self, nb::handle entity) {
    return kw_call(test_log_model(), {},
                   {{"run_id", entity.attr("run_id").attr("bytes")},
                    {"test_name", entity.attr("test_name")},
                    {"test_params", entity.attr("test_params")},
                    {"test_started", entity.attr("test_started")},
                    {"test_finished", entity.attr("test_finished")},
                    {"result", result_document(entity.attr("result"))},
                    {"project", entity.attr("project")},
                    {"pipeline", entity.attr("pipeline")}});
}

// Adds the rows and commits; on any failure the session is rolled back and
// the error raised again.
void add_and_commit(nb::handle session, const nb::list &rows) {
    try {
        for (nb::handle row : rows) session.attr("add")(row);
        session.attr("commit")();
    } catch (nb::python_error &) {
        session.attr("rollback")();
        throw;
    }
}

void store(nb::handle self, nb::handle test_results) {
    nb::object result_class = test_results::entity_test_result_class.get();
    nb::list rows;
    if (zq::isinstance(test_results, result_class)) {
        rows.append(get_model_from_entity(self, test_results));
    } else if (PyList_Check(test_results.ptr())) {
        for (nb::handle entity : test_results) rows.append(get_model_from_entity(self, entity));
    } else {
        std::string type_name = nb::cast<std::string>(nb::type_name(test_results.type()));
        raise_value_error("'EntityTestResult' required as input, '" + type_name + "' provided");
    }
    add_and_commit(self.attr("db_session"), rows);
}

bool is_operator(const std::string &key) {
    for (const char *name : kOperators)
        if (key == name) return true;
    return false;
}

bool is_column(const std::string &name) {
    nb::object columns = test_log_model().attr("__table__").attr("columns").attr("keys")();
    return py_contains(columns, nb::str(name.c_str()));
}

// (column, operator) of a filter name: the last part after an underscore
// when it is an operator key, else the whole name with "eq".
std::pair<std::string, std::string> split_filter(const std::string &name) {
    std::size_t last = name.rfind('_');
    if (last != std::string::npos && is_operator(name.substr(last + 1)))
        return {name.substr(0, last), name.substr(last + 1)};
    return {name, "eq"};
}

// The longest filter name accepted: a column name and an operator key, with room to spare.
constexpr Py_ssize_t kLongestFilterName = 128;

// Whether the text is words of ASCII letters joined by single underscores
// ("test_name", "test_started_ge"), checked in one pass over its characters.
bool is_filter_name(nb::handle text) {
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length <= 0) return false;
    bool after_letter = false;
    for (Py_ssize_t index = 0; index < length; ++index) {
        Py_UCS4 character = PyUnicode_ReadChar(text.ptr(), index);
        if ((character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z'))
            after_letter = true;
        else if (character == '_' && after_letter)
            after_letter = false;
        else
            return false;
    }
    return after_letter;
}

void validate_query_kwarg([[maybe_unused]] nb::handle self, nb::handle arg) {
    nb::str text(arg);
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length > kLongestFilterName)
        raise_type_error("get() got a filter name of " + std::to_string(length) + " characters; a filter name is a "
                         "column of the test log, alone or followed by an operator key, at most " +
                         std::to_string(kLongestFilterName) + " characters long.");
    bool accepted = false;
    if (is_filter_name(text)) {
        std::string name = nb::cast<std::string>(text);  // ASCII letters and underscores only
        if (is_column(name)) {
            accepted = true;
        } else {
            std::size_t last = name.rfind('_');
            accepted = last != std::string::npos && is_operator(name.substr(last + 1)) && is_column(name.substr(0, last));
        }
    }
    if (!accepted) raise_type_error("get() got unexpected keyword argument '" + utf8_escaped(text) + "'");
}

// Whether a filter value is one value a column is compared with: a text, a
// number, a truth value, None, bytes, or a date, time or date and time.
bool is_single_value(nb::handle value) {
    PyObject *object = value.ptr();
    if (object == Py_None || PyBool_Check(object) || PyLong_Check(object) || PyFloat_Check(object) ||
        PyUnicode_Check(object) || PyBytes_Check(object))
        return true;
    // a datetime is a date
    return nb::isinstance(value, imp("datetime.date")) || nb::isinstance(value, imp("datetime.time"));
}

// Refuses, before any query, a filter value of a type its operator cannot
// compare: a list where one value goes, or a text where a list of values
// goes. The error names the filter and the types it takes.
void check_filter_value(const std::string &filter, const std::string &operation, nb::handle value) {
    const char *single = "a text, a number, a truth value, None, bytes or a date or time";
    std::string given = nb::cast<std::string>(nb::handle((PyObject *)Py_TYPE(value.ptr())).attr("__name__"));
    if (operation != "in" && operation != "between") {
        if (is_single_value(value)) return;
        raise_type_error("get() got a " + given + " for the filter '" + filter + "': it takes one value, " + single +
                         " (a filter ending in _in takes a list of them, one ending in _between a pair).");
    }
    bool sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    bool values_fit = sequence;
    if (sequence)
        for (nb::handle item : value) values_fit = values_fit && is_single_value(item);
    if (values_fit && (operation == "in" || py_len(value) == 2)) return;
    raise_type_error("get() got " + (sequence ? "a " + given + " of " + std::to_string(py_len(value)) + " items" : "a " + given) +
                     " for the filter '" + filter + "': it takes " +
                     (operation == "in" ? "a list of values" : "a list of two values, the lower and the upper bound") +
                     ", each " + single + ".");
}

nb::object condition(nb::handle column, const std::string &operation, nb::handle value) {
    if (operation == "eq") return column.attr("__eq__")(value);
    if (operation == "ge") return column.attr("__ge__")(value);
    if (operation == "gt") return column.attr("__gt__")(value);
    if (operation == "le") return column.attr("__le__")(value);
    if (operation == "lt") return column.attr("__lt__")(value);
    if (operation == "in") return column.attr("in_")(value);
    std::vector<nb::object> bounds = unpack(value, 2);
    return column.attr("between")(bounds[0], bounds[1]);
}

nb::object kwargs_to_operators(nb::handle self, nb::dict kwargs) {
    nb::list conditions;
    for (auto item : kwargs) {
        validate_query_kwarg(self, item.first);
        std::string filter = nb::cast<std::string>(item.first);
        auto [column_name, operation] = split_filter(filter);
        check_filter_value(filter, operation, item.second);
        nb::object column = test_log_model().attr(column_name.c_str());
        conditions.append(condition(column, operation, item.second));
    }
    return conditions;
}

nb::object build_select_query(nb::handle self, nb::dict kwargs) {
    nb::object statement = imp("sqlalchemy.select")(test_log_model());
    if (kwargs.size() == 0) return statement;
    nb::object conditions = kwargs_to_operators(self, kwargs);
    return call_kw(statement.attr("where"), nb::tuple(conditions), nb::handle());
}

nb::object get_rows(nb::handle self, nb::dict kwargs) {
    nb::object statement = build_select_query(self, kwargs);
    return nb::list(nb::handle(self.attr("db_session").attr("execute")(statement).attr("scalars")().attr("all")()));
}

nb::dict operator_map() {
    nb::dict operators;
    nb::object sql_operators = imp("sqlalchemy.sql.operators");
    operators["eq"] = sql_operators.attr("eq");
    operators["ge"] = sql_operators.attr("ge");
    operators["gt"] = sql_operators.attr("gt");
    operators["le"] = sql_operators.attr("le");
    operators["lt"] = sql_operators.attr("lt");
    operators["between"] = sql_operators.attr("between_op");
    operators["in"] = sql_operators.attr("in_op");
    return operators;
}

void def_storing(ClassNs &ns) {
    ns.method("__init__", Sig().self().a("db_session", nb::none()), &init_storage);
    ns.method("store", Sig().self().a("test_results").returns(nb::none()), &store);
    ns.method("get", Sig().self().star("args").stars("kwargs").returns("List[ModelTestLogs]"),
              [](nb::handle self, nb::tuple, nb::dict kwargs) { return get_rows(self, kwargs); });
}

void def_internals(ClassNs &ns) {
    ns.method("_get_model_from_entity", Sig().self().a("entity"), &get_model_from_entity);
    ns.method("_build_select_query", Sig().self().stars("kwargs"), &build_select_query);
    ns.method("_validate_query_kwarg", Sig().self().at("arg", "str").returns(nb::none()), &validate_query_kwarg);
    ns.method("_kwargs_to_operators", Sig().self().stars("kwargs"), &kwargs_to_operators);
}

}  // namespace

ZQ_MODULE(init_engine_implementations_db_storage_test_logs, "zorq_quorvel.engine.implementations.db.storage_test_logs") {
    nb::object base = test_logs::storage_test_logs_class.get();
    m.attr("StorageTestLogs") = base;
    ClassNs ns(m, "SQLiteStorageTestLogs", "Test logs in the engine store.");
    ns.attr("operator_map", operator_map());
    def_storing(ns);
    def_internals(ns);
    test_logs::sqlite_storage_test_logs_class.define(m, ns.make_abc(nb::make_tuple(base)));
}
