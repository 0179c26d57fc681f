"""Stand-ins shaped like the library's checkpoint results, for the tests that
must force a particular outcome (counts, column lists, several validations)."""


class Configuration:
    def __init__(self, expectation_type, **kwargs):
        self.expectation_type = expectation_type
        self.kwargs = kwargs


class Outcome:
    def __init__(self, expectation_type, success=False, result=None, **kwargs):
        self.expectation_config = Configuration(expectation_type, **kwargs)
        self.success = success
        self.result = result if result is not None else {}


class Validation:
    def __init__(self, *results):
        self.results = list(results)


class RunResult:
    def __init__(self, *validations):
        self.validations = list(validations)

    def list_validation_results(self):
        return self.validations


def counted(expectation_type, count, failed, **kwargs):
    return Outcome(expectation_type, result={"element_count": count, "unexpected_count": failed}, **kwargs)
