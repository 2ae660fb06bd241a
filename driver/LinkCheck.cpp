// A program of one layer of the service alone (see corbenix_layer_link_check): it links only
// when the layer needs nothing of the layers above it.
int main()
{
    return 0;
}
