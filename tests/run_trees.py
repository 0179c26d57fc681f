"""What the trees of a root-cause run hold: the run's frames, not arrays of
their values; a tree's x and y are made when first read, equal to the
frames' to_numpy(), and kept."""
import pandas as pd


def recording(tree_class, made):
    """A subclass of `tree_class` that adds (tree, x, y) to `made` for each
    tree it makes."""
    class Recorded(tree_class):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append((self, kwargs["x"], kwargs["y"]))

    return Recorded


def assert_frames_kept_and_arrays_made_when_read(made):
    for tree, x, y in made:
        assert "_x" not in vars(tree) and "_y" not in vars(tree)
        assert tree.number_of_samples == len(x) and tree.number_of_features == x.shape[1]
    first, x, y = made[0]
    for array, frame in ((first.x, x), (first.y, y)):
        assert array.dtype == object and array.shape == frame.shape
        assert pd.DataFrame(array).equals(pd.DataFrame(frame.to_numpy()))
    assert first.x is first.x
