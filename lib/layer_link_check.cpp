// Linked with every object of one layer and the layers below it only (see
// CMakeLists.txt): the link fails when the layer calls upwards. Never run.
int main() { return 0; }
