import pytest

import zorvik


@pytest.fixture(scope="session")
def hooks():
    """The test-only functions and classes of a test build of the extension module."""
    found = getattr(zorvik._zorvik, "_test_hooks", None)
    if found is None:
        pytest.skip("the extension module was built without ZORVIK_TEST_HOOKS")
    return found
