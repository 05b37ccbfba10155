#!/usr/bin/perl
# Writes the geolocation test databases into the given directory:
#   geoipv4-1.mmdb  IPv4 tree, first version
#   geoipv4-2.mmdb  IPv4 tree, newer version (other answers for 1.2.3.0/24)
#   geoipv4-3.mmdb  IPv4 tree, third version
#   geoipv6-1.mmdb  IPv6 tree
#   badtypes.mmdb   IPv4 tree whose values have the wrong kinds
#   broken.mmdb     not a database at all
use strict;
use warnings;

use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: $0 OUTDIR\n";

my %types = (
    continent                      => 'map',
    code                           => 'utf8_string',
    country                        => 'map',
    iso_code                       => 'utf8_string',
    location                       => 'map',
    latitude                       => 'double',
    longitude                      => 'double',
    accuracy_radius                => 'uint16',
    autonomous_system_number       => 'uint32',
    autonomous_system_organization => 'utf8_string',
);

sub place {
    my ( $continent, $country, $loc, $asn, $org ) = @_;
    my %r;
    $r{continent} = { code => $continent } if defined $continent;
    $r{country}   = { iso_code => $country } if defined $country;
    if ($loc) {
        $r{location} = {
            latitude        => $loc->[0],
            longitude       => $loc->[1],
            accuracy_radius => $loc->[2],
        };
    }
    $r{autonomous_system_number}       = $asn if defined $asn;
    $r{autonomous_system_organization} = $org if defined $org;
    return \%r;
}

sub write_db {
    my ( $file, $version, @networks ) = @_;
    write_typed_db( $file, $version, \%types, @networks );
}

sub write_typed_db {
    my ( $file, $version, $types, @networks ) = @_;
    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version               => $version,
        record_size              => 28,
        database_type            => 'Test-Geo',
        languages                => ['en'],
        description              => { en => 'test fixture' },
        remove_reserved_networks => 0,
        map_key_type_callback    => sub { $types->{ $_[0] } },
    );
    while (@networks) {
        my ( $net, $data ) = splice @networks, 0, 2;
        $tree->insert_network( $net, $data );
    }
    open my $fh, '>:raw', "$out/$file" or die "$file: $!\n";
    $tree->write_tree($fh);
    close $fh or die "$file: $!\n";
}

write_db(
    'geoipv4-1.mmdb', 4,
    '1.2.3.0/24'  => place( 'EU', 'AT', [ 47.5, 14.5, 50 ], 64500, 'Alpine Net' ),
    '5.6.7.0/24'  => place( 'EU', 'DE', undef, 64501, 'Rhein Net' ),
    '8.8.0.0/16'  => place( 'NA', 'US', [ 37.75, -97.8, 1000 ], 64502, 'Unknown' ),
    '9.9.9.0/24'  => place( 'OC', 'ZZ', undef, 0, '' ),
);
write_db(
    'geoipv4-2.mmdb', 4,
    '1.2.3.0/24'  => place( 'AS', 'JP', [ 35.7, 139.7, 20 ], 64510, 'Island Net' ),
    '5.6.7.0/24'  => place( 'EU', 'DE', undef, 64501, 'Rhein Net' ),
);
write_db(
    'geoipv4-3.mmdb', 4,
    '1.2.3.0/24'  => place( 'OC', 'NZ', [ -41.3, 174.8, 30 ], 64540, 'Harbour Net' ),
);
write_db(
    'geoipv6-1.mmdb', 6,
    '::1.2.3.0/120'  => place( 'EU', 'FR', [ 46.2, 2.2, 100 ], 64520, 'Seine Net' ),
    '2001:db8::/32'  => place( 'EU', 'GB', [ 51.5, -0.1, 10 ], 64530, 'Thames Net' ),
);

write_typed_db(
    'badtypes.mmdb', 4,
    {   %types,
        continent       => 'utf8_string',
        iso_code        => 'uint32',
        accuracy_radius => 'uint32',
    },
    '1.0.0.0/24' => { continent => 'EU' },
    '1.0.1.0/24' => { country   => { iso_code => 5 } },
    '1.0.2.0/24' => { location  => { accuracy_radius => 70000 } },
    '1.0.3.0/24' => { location  => { accuracy_radius => 300 } },
);

open my $fh, '>:raw', "$out/broken.mmdb" or die "broken.mmdb: $!\n";
print {$fh} "this is no database\n" x 8;
close $fh or die "broken.mmdb: $!\n";
