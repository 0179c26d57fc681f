"""Small stand-ins for captured states and scan results, with the attributes
the engine's records read of them."""
import uuid


class FakeDataState:
    def __init__(self, names=("X",), features=("a", "b", "c"), length=3, line_no=1):
        self.value = object()
        self.names = set(names)
        self.features = list(features)
        self.length = length
        self.line_no = line_no
        self.state_id = uuid.uuid4()

    @property
    def object_id(self):
        return id(self.value)

    def __len__(self):
        return self.length


class FakeModelState:
    def __init__(self, training_dataset=None, training_labels=None, validation_dataset=(), validation_labels=(),
                 names=("clf",)):
        self.value = object()
        self.names = set(names)
        self.training_dataset, self.training_labels = training_dataset, training_labels
        self.validation_dataset, self.validation_labels = list(validation_dataset), list(validation_labels)
        self.line_no = 5
        self.state_id = uuid.uuid4()

    @property
    def object_id(self):
        return id(self.value)


class FakeScanResult:
    def __init__(self, data_states=(), models=()):
        self.data_states, self.models = list(data_states), list(models)
        self.model_calls = 0

    def get_models(self):
        self.model_calls += 1
        return self.models

    def get_dataframe_state_by_object_id(self, object_id):
        return next((s for s in self.data_states if s.object_id == object_id), None)

    def get_model_state_by_object_id(self, object_id):
        return next((s for s in self.models if s.object_id == object_id), None)
