# A module of the user's project, imported by a pipeline from its own folder.
def scale(frame):
    scaled = frame * 2
    return scaled
