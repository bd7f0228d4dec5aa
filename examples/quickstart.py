"""Quick start: import zorvik and report what it is."""

import zorvik

print(f"zorvik {zorvik.__version__}")
