# Simulated SI station and card images for the tests.
